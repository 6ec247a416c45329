// libtorch's threads under this module: each thread's own set-up, and a forked child.
//
// libtorch sets up each thread at its first libtorch work (its OpenMP count). Once a host set
// a thread count (torch.set_num_threads), that set-up also rebuilds libtorch's shared thread
// pool, under libtorch's own lock: a fork landing meanwhile leaves that lock held in the child
// for good, and the child's first user of the pool waits on it. So each thread of the module
// runs that set-up once, at its first entry, under a lock that every fork takes first: no fork
// lands inside it.
//
// A forked child is settled once, by the first thread that enters the module there, whatever
// its parent did (entered the module or only imported it), through any entry point (one with
// no libtorch work included), before the module's loops start:
// - libtorch leaves the thread pool it inherited to its first user in the child to rebuild,
//   with no lock: once a count was set, each new thread's set-up rebuilds it, and two threads
//   doing that at once find no pool ("Invalid thread pool!"). It is rebuilt by this thread
//   alone; the thread's own OpenMP count stays as it was.
// - OpenCV's task scheduler is held for the child's life (util/task_scheduler.h).
// - GNU OpenMP cannot run a parallel region in a process forked after the parent's OpenMP
//   threads started: the thread that forked waits forever for pool threads the child does not
//   have. So a child forked after the module's libtorch work ran (its calls run libtorch, the
//   stand-ins' models through the host's torch included) runs libtorch on one thread, as a data
//   loader's workers do: each thread of the child sets its own OpenMP count to 1 at its first
//   entry (which the host's torch.get_num_threads() then shows too). Not at::set_num_threads(1):
//   that rebuilds libtorch's other pool too, whose threads start and end on the stacks of the
//   parent's vanished threads, where other libraries' exit handlers (OpenCV's TBB) still look
//   for them. The parent's thread counts never change; a child started by 'spawn' or
//   'forkserver' is a fresh process with every core.
// The fork itself is counted by the fork registry (util/fork_registry.h), whose handlers are
// in place from the moment the module loads.
#pragma once

namespace mivra {

// Call on the calling thread at every entry into the module and before its libtorch work:
// settles a forked child at its first entry, sets the thread up once (above), and in a child
// forked after libtorch work gives the thread one libtorch thread. Cheap after a thread's
// first call; never throws (a step that fails, out of memory included, is left to libtorch's
// own set-up, which reports it at the thread's first libtorch work).
void EnterTorchWork() noexcept;

// True in a child forked after the module's libtorch work ran: libtorch may use one thread.
bool TorchOnOneThread();

// For the calling thread only, libtorch's CPU ops run on at most `threads` threads while the
// guard lives (the thread's own OpenMP setting; the process-wide thread count the host shares
// is left alone), and on one in such a child. An op's values do not depend on its thread count.
class OpsThreads {
 public:
  explicit OpsThreads(int threads);
  ~OpsThreads();
  OpsThreads(const OpsThreads&) = delete;
  OpsThreads& operator=(const OpsThreads&) = delete;

 private:
  int saved_;
};

// The ops on the calling thread alone: our callers run on many threads at once already.
class CallingThreadOnly : public OpsThreads {
 public:
  CallingThreadOnly() : OpsThreads(1) {}
};

}  // namespace mivra

// Threads of the parallel loops, kept for reuse while any loop runs.
//
// A post-processing pass starts a pool per frame and, inside each frame, pools per batch of
// keypoint sets: hundreds of short-lived threads per pass. Creating and joining them costs more
// than the thread itself: each ended thread's stack is unmapped, which interrupts every other
// core running the process to flush its address translations, and the thread's reused scratch
// buffers are allocated again by the next one. A PooledThread is started and joined like a
// std::thread, but a thread whose job is done is parked and takes the next job started
// anywhere in the process. Once the last ReuseScope of the process closes, parked threads stay
// parked for a short idle time (2 s), at most twice the process's cores of them, and a thread
// that gets no job meanwhile ends: calls that follow each other take the same threads. That
// matters beyond the start itself: libtorch sets up each new thread at its first libtorch work,
// and once a host set libtorch's thread count (torch.set_num_threads) that set-up rebuilds
// libtorch's thread pool, starting and ending its threads. An idle parked thread only waits.
// The stacks of ended threads (of the size a thread gets by default) stay mapped for the
// threads started later. As the process exits, no parked thread ends any more: its
// thread-local clean-up would run beside the libraries' own exit. Nor does one begin to end
// while the process forks, and a fork waits for those that are ending: the clean-up takes the
// libraries' own locks, which a child would otherwise inherit held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace mivra {

namespace pooled_thread_detail {
struct Worker;
}

// Parked threads are kept while at least one scope is open anywhere in the process, and for
// the idle time after the last one closed (above). Every parallel loop opens one for its run,
// and the binding layer one for each host call: the idle time counts from the call's return,
// not from the end of its last loop.
class ReuseScope {
 public:
  ReuseScope();
  ~ReuseScope();
  ReuseScope(const ReuseScope&) = delete;
  ReuseScope& operator=(const ReuseScope&) = delete;
};

class PooledThread {
 public:
  PooledThread() = default;
  // Runs `job` on a parked thread, or on a new one. `job` must not throw (what it throws is
  // dropped). Throws std::system_error when a new thread cannot be started, as std::thread
  // does; `job` has then not run. Never inside a making (fork_registry.h: std::logic_error).
  explicit PooledThread(std::function<void()> job);
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  // Joins a job still running.
  ~PooledThread();

  // Waits until the job has finished; everything it did is visible afterwards.
  void join();
  bool joinable() const { return worker_ != nullptr; }

 private:
  std::shared_ptr<pooled_thread_detail::Worker> worker_;
  uint64_t job_number_ = 0;
};

// Number of threads parked right now (for tests).
size_t ParkedThreadCount();

// How long parked threads wait for a job once no scope is open; 0 ends them as the last scope
// closes (until then they wait for a job). For tests; 2 s unless set.
void SetParkedThreadIdleTime(std::chrono::milliseconds idle);

// From now on no parked thread ends (its thread-local clean-up would run beside the libraries'
// own exit); returns once the threads that were ending have been joined. For the host's exit,
// before any C exit handler runs (the statics that calls made first are destroyed by handlers
// registered after the module's own). Without a host that calls it, an exit handler
// registered as the module loads does.
void KeepParkedThreadsFromNowOn();

// Lends the calling loop thread's core for the scope, while the thread blocks (on an inner
// loop, on a semaphore): the loops that run meanwhile may claim it. Nothing for a thread that
// is not a loop thread.
class LentCore {
 public:
  LentCore();
  ~LentCore();
  LentCore(const LentCore&) = delete;
  LentCore& operator=(const LentCore&) = delete;

 private:
  bool lent_ = false;
};

// Held by a thread outside every loop (a host thread calling in) while it runs work that may
// start loops or wait on the batch semaphore: it counts as holding a core, as a loop thread
// does, so the loops that start meanwhile leave that core to it, and it lends the core while it
// waits. Nothing for a loop thread.
class CallerSeat {
 public:
  CallerSeat();
  ~CallerSeat();
  CallerSeat(const CallerSeat&) = delete;
  CallerSeat& operator=(const CallerSeat&) = delete;

 private:
  bool seated_ = false;
};

// How many of the process's cores a loop may fill: a count, not a binding. Loops nest (a
// pass's frames, each frame's batches of keypoint sets): if every inner loop started all the
// threads it may use, a pass on eight cores would run some seventy threads, and one on a
// single core eight frames at a time, each thrashing the others' caches. A loop claims as many
// of the cores of the process's affinity set as no running loop thread holds, at least one and
// at most `wanted`; a loop thread that waits on an inner loop lends its own to it. The count
// only shapes how many threads run: every loop still runs its tasks on threads of its own, so
// what the tasks compute is the same. No thread's affinity is ever changed: which core runs
// which thread is the scheduler's to decide, as it alone sees the host's other threads and
// other processes.
class CoreShare {
 public:
  explicit CoreShare(size_t wanted);
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

  // The number of threads to start (1 to `wanted`).
  size_t threads() const { return threads_; }

  // A loop that started with fewer threads than it wanted may take more as cores come free
  // (a loop thread starts waiting on a semaphore, another loop ends): claims one more free
  // core for one more thread when there is one and fewer than `wanted` of the loop's threads
  // hold a seat. Called by the loop's own calling thread only.
  bool ClaimAnother();
  // Whether ClaimAnother may succeed (more than one core, fewer than `wanted` of the loop's
  // threads holding a seat): a loop whose threads are all running looks for no more cores.
  bool CanGrow() const { return cores_ > 1 && threads_ - released_.load() < wanted_; }

  // Whether the process's loop threads hold more cores than it has: a thread that joined
  // late gives its core back between tasks then, so that the threads that lent their cores
  // find them free when they go on.
  bool Oversubscribed() const;

  // Held by each of the loop's threads while it takes tasks: marks it as a loop thread (so a
  // loop it starts, or a semaphore it waits on, lends its core) and gives its core back when
  // it leaves. Threads that never start leave their cores to the share's destructor.
  class Seat {
   public:
    explicit Seat(CoreShare& share);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

   private:
    CoreShare& share_;
    bool was_loop_thread_;
  };

 private:
  LentCore lent_;  // first in, last out: the caller's core is lent before the claim
  friend size_t ClaimsOfThisThread();

  long cores_ = 1;
  size_t wanted_ = 1;
  size_t threads_ = 1;
  std::atomic<size_t> released_{0};
  CoreShare* enclosing_;  // the calling thread's share made before this one
};

// Whether the calling thread is a loop's thread (or a seated caller): a single-call function
// run there stays on it, as the loop's other threads hold the other cores.
bool OnLoopThread();

// Cores in the calling thread's affinity set (at least 1), and no more than the CPU quota of
// the process's control group allows (a container limited to 2.5 CPUs: 3).
size_t AvailableCores();

// The cores a quota of `quota` microseconds per `period` allows, rounded up; 0 for no quota
// (a quota of -1 or "max").
size_t CoresOfQuota(long long quota, long long period);

// Cores of the affinity set that no loop thread (nor seated caller) counts as held now: a
// snapshot, for choosing between a loop and the calling thread.
size_t IdleCores();

// The cores that the calling thread's open seats, lent cores and loops hold: all that a child
// it forks holds (the other threads' claims are gone with them).
size_t ClaimsOfThisThread();

// Tests of what a loop does with each of its threads make AvailableCores() answer `cores`
// (0 ends that), whatever machine they run on.
void OverrideAvailableCores(size_t cores);

}  // namespace mivra

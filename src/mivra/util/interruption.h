// Stopping long calls when the host asks (Ctrl-C).
//
// The core cannot see the host's signals: the binding installs a probe at start-up that
// answers "must the current call stop?" (it runs the host's pending signal handlers on the
// host's main thread). Long core work asks between its steps:
//
//   for (const auto& layer : layers) {
//     CheckInterruption();          // throws Interrupted when the host asked to stop
//     x = layer(x);
//   }
//
// Where to call it: between steps that take milliseconds or more (network layers, the tasks
// of a pass, candidate batches), never inside pixel loops. A call costs a few nanoseconds
// when no stop was requested (the binding's probe rate-limits itself), so calling it between
// tasks of any length is fine.
//
// Pools: ParallelFor (thread_pool.h) does the rest. Its waiting thread probes while it waits;
// on a stop request no new task starts, running tasks finish (or stop at their own
// CheckInterruption), the threads are joined, and Interrupted propagates. A task running on
// a pool's worker sees the stop of its pool and of every pool enclosing it, so nested pools
// stop too. Other waits (a semaphore, a pool of your own) wait in slices of
// kInterruptionPollInterval and call CheckInterruption between them.
//
// Handlers: a handler that turns failures into a neutral value (a score of 0.0, a neutral
// frame result) must let Interrupted through, as the host's handlers let KeyboardInterrupt
// through: put `catch (const Interrupted&) { throw; }` before `catch (...)`. Interrupted is
// not a std::exception, so `catch (const std::exception&)` never swallows it.
//
// The binding maps Interrupted to the error the host's signal handler raised
// (KeyboardInterrupt for Ctrl-C).
//
// A stop can also come from inside the call: RequestCallStop() (the binding's print and log
// hooks, when the host's stream or handler raised KeyboardInterrupt) stops the call that the
// requesting thread works for, on every thread of that call, and no other call.
//
// And from the process: StopEveryCall() (the binding, when the interpreter exits) stops every
// call on every thread, for good.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace mivra {

// The current call was asked to stop. Deliberately not derived from std::exception.
class Interrupted {
 public:
  const char* what() const noexcept { return "interrupted"; }
};

// Returns true when the current call must stop. Called from any thread (workers included),
// holding no core lock; it must be cheap when nothing is pending and must not throw.
using InterruptionProbe = bool (*)();

// Installs the process-wide probe (nullptr: none, the default; core tests install their
// own). Thread-safe.
void SetInterruptionProbe(InterruptionProbe probe);

// Throws Interrupted when a pool this thread works for (or any pool enclosing it) was
// stopped, when the call it works for was asked to stop, or when the probe asks to stop.
void CheckInterruption();

// Asks the call the calling thread works for to stop: the call a thread runs itself, or the
// one whose pool it works for. Every later CheckInterruption of that call throws, until the
// thread that runs the call takes the request (TakeCallStop). Never throws.
void RequestCallStop();

// The call the calling thread works for, the same for every thread of one call: a key for what
// belongs to the call (the binding keeps the host error that asked it to stop under it).
const void* CurrentCall();

// For the thread that runs a call itself: true when a stop was requested for its call, and
// the request is cleared.
bool TakeCallStop();

// Stops every call, running or to come, on every thread: every later CheckInterruption
// throws. For the end of the process; there is no undoing it.
void StopEveryCall();
bool EveryCallStopped();

// While open on a thread, no host code runs there: none may run inside a one-time set-up or
// under a lock of the module, where host code that calls the module would wait on it, on its
// own thread too. CheckInterruption does not ask the probe (the host's signal handlers; the
// stops of pools and calls still apply, and the host's request is seen at the first check
// after the scope), output is kept for later (output.h), and the binding refuses every other
// host access (HostCodeRefused). Open one around such set-ups and locked sections.
class NoHostCode {
 public:
  NoHostCode();
  ~NoHostCode();
  NoHostCode(const NoHostCode&) = delete;
  NoHostCode& operator=(const NoHostCode&) = delete;
};

// Whether a NoHostCode scope is open on the calling thread.
bool HostCodeBarred();

// Host access inside a NoHostCode scope: a defect of the module, reported instead of risking
// a wait that never ends.
class HostCodeRefused : public std::logic_error {
 public:
  HostCodeRefused() : std::logic_error("host code inside a section of the module that bars it") {}
};

// How long a waiting thread may wait before it checks again.
inline constexpr std::chrono::milliseconds kInterruptionPollInterval{20};

// The stop flag of one pool. The worker threads of the pool enter it (WorkerScope), so that
// CheckInterruption inside their tasks sees it; it also links to the flag of the pool the
// creating thread itself works for, so that stopping an outer pool stops the inner ones.
// The chain of flags also says which threads wait for a worker: the creator of each flag
// along it (thread_owned_lock.h).
class StopFlag {
 public:
  StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void Stop() { stopped_.store(true, std::memory_order_relaxed); }
  // True when this flag or an enclosing one is set.
  bool Stopped() const;
  // The stop request of the call this pool works for (RequestCallStop).
  std::atomic<bool>& CallStopRequest() const { return *call_stop_; }
  // The thread that made the flag (and runs the pool until its workers are done).
  std::thread::id creator() const { return creator_; }
  // The flag the creator itself works under (nullptr: none).
  const StopFlag* enclosing() const { return enclosing_; }

  // Makes `flag` the current thread's pool flag for the scope's life.
  class WorkerScope {
   public:
    explicit WorkerScope(const StopFlag& flag);
    ~WorkerScope();
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

   private:
    const StopFlag* previous_;
  };

 private:
  std::atomic<bool> stopped_{false};
  const StopFlag* enclosing_;
  std::atomic<bool>* call_stop_;  // of the call this pool works for
  std::thread::id creator_;
};

// The flag of the pool the calling thread works for (nullptr: none).
const StopFlag* CurrentPoolFlag();

}  // namespace mivra

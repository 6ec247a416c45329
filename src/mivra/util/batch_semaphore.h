// A counting semaphore for the process-wide limit on concurrent batched evaluations, with the
// behaviour of the host's plain threading.Semaphore: blocking and timed acquires, release of
// several permits at once, and no upper bound (releasing more than was acquired raises the
// count). Built on a mutex and a condition variable; std::counting_semaphore is C++20 and
// undefined on over-release.
//
// Forks (fork_registry.h): the mutex and condition variable are whole in a forked child. A
// permit that a Guard (the core's own scoped hold) held at the fork on a thread other than the
// forking one comes back in the child: that thread, and its release, do not exist there. Every
// other permit (the host's acquire and release, the forking thread's own guards) stays as it
// was, as the host's threading.Semaphore keeps its count across a fork.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "mivra/util/fork_safe_mutex.h"

namespace mivra {

class BatchSemaphore final : public ForkAware {
 public:
  // Throws ValueError "semaphore initial value must be >= 0" for a negative count.
  explicit BatchSemaphore(int64_t permits);
  ~BatchSemaphore();

  // Takes one permit, waiting as long as none is free. The waits of Acquire and AcquireFor
  // are interruptible (interruption.h): Interrupted leaves with no permit taken.
  void Acquire();
  // Takes one permit when one is free now; false otherwise.
  bool TryAcquire();
  // Takes one permit, waiting at most `seconds` (a value <= 0, or NaN, waits not at all);
  // false when none became free in time.
  bool AcquireFor(double seconds);
  // Returns `n` permits and wakes as many waiters. Throws ValueError "n must be one or more"
  // for n < 1, OverflowError "semaphore count overflow" when the count would pass int64.
  void Release(int64_t n = 1);

  // The free permits now (a snapshot: other threads may change it at once).
  int64_t Available() const;

  // Holds one permit for its lifetime (acquired by the constructor, blocking, as Acquire),
  // on behalf of the constructing thread.
  class Guard {
   public:
    explicit Guard(BatchSemaphore& semaphore);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BatchSemaphore& semaphore_;
    const std::thread::id holder_;
  };

  void BeforeFork() override;
  void AfterForkParent() override;
  void AfterForkChild() override;

 private:
  // Acquire, with mutex_ held by `lock`.
  void TakeWaiting(ForkSafeLock& lock);

  mutable ForkSafeMutex mutex_;
  ForkSafeCondition freed_;
  int64_t count_;
  // The permits that Guards hold now, by holding thread.
  std::unordered_map<std::thread::id, int64_t> guarded_;
};

// The process-wide semaphore of 2 permits around each batched candidate evaluation. Made on
// first use (thread-safe) and never destroyed.
BatchSemaphore& ProcessBatchSemaphore();

// The number of permits ProcessBatchSemaphore starts with.
constexpr int64_t kBatchPermits = 2;

}  // namespace mivra

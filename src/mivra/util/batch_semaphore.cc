#include "mivra/util/batch_semaphore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/process_wide.h"

namespace mivra {

BatchSemaphore::BatchSemaphore(int64_t permits) : count_(permits) {
  if (permits < 0) throw ValueError("semaphore initial value must be >= 0");
  JoinForkRegistry();
}

BatchSemaphore::~BatchSemaphore() { LeaveForkRegistry(); }

namespace {

// Waits under `lock` until `ready` or `deadline`, in slices: between them the host may stop
// the call (Ctrl-C), and Interrupted leaves with nothing taken. True when ready.
template <typename Ready>
bool WaitInterruptibly(ForkSafeLock& lock, ForkSafeCondition& freed,
                       std::chrono::steady_clock::time_point deadline, Ready ready) {
  if (ready()) return true;
  // A loop thread that waits here leaves its core to the threads that run meanwhile.
  LentCore lent;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ready();
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        deadline - now, kInterruptionPollInterval);
    if (freed.wait_for(lock, slice, ready)) return true;
    lock.unlock();
    CheckInterruption();
    lock.lock();
  }
}

}  // namespace

void BatchSemaphore::TakeWaiting(ForkSafeLock& lock) {
  WaitInterruptibly(lock, freed_, std::chrono::steady_clock::time_point::max(),
                    [this] { return count_ > 0; });
  --count_;
}

void BatchSemaphore::Acquire() {
  ForkSafeLock lock(mutex_);
  TakeWaiting(lock);
}

bool BatchSemaphore::TryAcquire() {
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool BatchSemaphore::AcquireFor(double seconds) {
  ForkSafeLock lock(mutex_);
  if (count_ > 0) {
    --count_;
    return true;
  }
  if (!(seconds > 0)) return false;
  // A wait beyond a year is as good as forever and keeps the duration arithmetic in range.
  const double capped = std::min(seconds, 365.0 * 24 * 3600);
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(capped));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WaitInterruptibly(lock, freed_, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void BatchSemaphore::Release(int64_t n) {
  if (n < 1) throw ValueError("n must be one or more");
  {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    if (count_ > std::numeric_limits<int64_t>::max() - n) {
      throw OverflowError("semaphore count overflow");
    }
    count_ += n;
  }
  if (n == 1) {
    freed_.notify_one();
  } else {
    freed_.notify_all();
  }
}

int64_t BatchSemaphore::Available() const {
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  return count_;
}

// The permit and its record change together: a fork finds a guard's permit either free or
// recorded, never neither.
BatchSemaphore::Guard::Guard(BatchSemaphore& semaphore)
    : semaphore_(semaphore), holder_(std::this_thread::get_id()) {
  ForkSafeLock lock(semaphore_.mutex_);
  semaphore_.TakeWaiting(lock);
  ++semaphore_.guarded_[holder_];
}

BatchSemaphore::Guard::~Guard() {
  {
    std::lock_guard<ForkSafeMutex> lock(semaphore_.mutex_);
    auto it = semaphore_.guarded_.find(holder_);
    if (--it->second == 0) semaphore_.guarded_.erase(it);
    ++semaphore_.count_;
  }
  semaphore_.freed_.notify_one();
}

void BatchSemaphore::BeforeFork() {}

void BatchSemaphore::AfterForkParent() {}

// The mutex and condition variable are whole again (they joined first): the permits that
// other threads' guards held come back.
void BatchSemaphore::AfterForkChild() {
  const std::thread::id me = std::this_thread::get_id();
  for (auto it = guarded_.begin(); it != guarded_.end();) {
    if (it->first == me) {
      ++it;
      continue;
    }
    count_ += it->second;
    it = guarded_.erase(it);
  }
}

BatchSemaphore& ProcessBatchSemaphore() {
  // Leaked on purpose: worker threads may still hold it while the process exits.
  static std::atomic<BatchSemaphore*> made{nullptr};
  return MadeOnce(made, [] { return new BatchSemaphore(kBatchPermits); });
}

}  // namespace mivra

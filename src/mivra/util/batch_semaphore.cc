#include "mivra/util/batch_semaphore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "mivra/util/errors.h"

namespace mivra {

BatchSemaphore::BatchSemaphore(int64_t permits) : count_(permits) {
  if (permits < 0) throw ValueError("semaphore initial value must be >= 0");
}

void BatchSemaphore::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool BatchSemaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool BatchSemaphore::AcquireFor(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ > 0) {
    --count_;
    return true;
  }
  if (!(seconds > 0)) return false;
  // A wait beyond a year is as good as forever and keeps the duration arithmetic in range.
  const double capped = std::min(seconds, 365.0 * 24 * 3600);
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(capped));
  if (!freed_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void BatchSemaphore::Release(int64_t n) {
  if (n < 1) throw ValueError("n must be one or more");
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

BatchSemaphore& ProcessBatchSemaphore() {
  // Leaked on purpose: worker threads may still hold it while the process exits.
  static BatchSemaphore* semaphore = new BatchSemaphore(kBatchPermits);
  return *semaphore;
}

}  // namespace mivra

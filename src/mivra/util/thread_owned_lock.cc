#include "mivra/util/thread_owned_lock.h"

namespace mivra {

bool ThreadOwnedLock::TakeLocked(std::thread::id me) {
  if (depth_ > 0 && owner_ != me) return false;
  owner_ = me;
  ++depth_;
  return true;
}

bool ThreadOwnedLock::TryAcquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeLocked(std::this_thread::get_id());
}

bool ThreadOwnedLock::AcquireFor(std::chrono::milliseconds timeout) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  return released_.wait_for(lock, timeout, [&] { return TakeLocked(me); });
}

void ThreadOwnedLock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    released_.notify_one();
  }
}

}  // namespace mivra

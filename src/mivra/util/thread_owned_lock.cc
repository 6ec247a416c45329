#include "mivra/util/thread_owned_lock.h"

#include <new>

#include "mivra/util/interruption.h"

namespace mivra {

ThreadOwnedLock::ThreadOwnedLock() { JoinForkRegistry(); }

ThreadOwnedLock::~ThreadOwnedLock() { LeaveForkRegistry(); }

bool ThreadOwnedLock::TakeLocked(std::thread::id me, const void* call) {
  if (depth_ > 0 && owner_ != me) {
    if (owner_call_ == call) throw HeldByOwnCall();
    return false;
  }
  owner_ = me;
  owner_call_ = call;
  ++depth_;
  return true;
}

bool ThreadOwnedLock::TryAcquire() {
  const void* call = CurrentCall();
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeLocked(std::this_thread::get_id(), call);
}

bool ThreadOwnedLock::AcquireFor(std::chrono::milliseconds timeout) {
  const std::thread::id me = std::this_thread::get_id();
  const void* call = CurrentCall();
  std::unique_lock<std::mutex> lock(mutex_);
  return released_.wait_for(lock, timeout, [&] { return TakeLocked(me, call); });
}

void ThreadOwnedLock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    owner_call_ = nullptr;
    released_.notify_one();
  }
}

void ThreadOwnedLock::BeforeFork() { mutex_.lock(); }

void ThreadOwnedLock::AfterForkParent() { mutex_.unlock(); }

void ThreadOwnedLock::AfterForkChild() {
  // The old mutex is held by this thread (BeforeFork), the old condition variable may count
  // waiters that are gone: both are replaced, not destroyed.
  new (&mutex_) std::mutex();
  new (&released_) std::condition_variable();
  if (depth_ > 0 && owner_ != std::this_thread::get_id()) {
    owner_ = std::thread::id();
    owner_call_ = nullptr;
    depth_ = 0;
  }
}

}  // namespace mivra

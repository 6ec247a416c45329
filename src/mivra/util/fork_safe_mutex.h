// A mutex, and a condition variable for it, that are whole in a forked child: a mutex that
// another thread held at the fork would stay locked there forever, and a condition variable may
// count waiters the child does not have (a notify could wait for them).
//
// ForkSafeMutex takes part in the fork registry (fork_registry.h): it is locked by the forking
// thread before the fork, unlocked in the parent after it, and made new, unlocked, in the
// child. An object that holds one and must settle more in the child (what vanished threads
// held) joins the registry after the mutex is built: its own child handler then runs with the
// mutex whole already.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mivra/util/fork_registry.h"

namespace mivra {

class ForkSafeMutex final : public ForkAware {
 public:
  explicit ForkSafeMutex(ForkLevel level = ForkLevel::kState);
  ~ForkSafeMutex();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  // For std::unique_lock<std::mutex>, as a ForkSafeCondition waits on one.
  std::mutex& native() { return mutex_; }

  void BeforeFork() override;
  void AfterForkParent() override;
  void AfterForkChild() override;

 private:
  std::mutex mutex_;
};

// A condition variable made new in a forked child.
class ForkSafeCondition final : public ForkAware {
 public:
  ForkSafeCondition();
  ~ForkSafeCondition();

  void notify_one() { condition_.notify_one(); }
  void notify_all() { condition_.notify_all(); }
  template <typename Rep, typename Period, typename Ready>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout,
                Ready ready) {
    return condition_.wait_for(lock, timeout, ready);
  }
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    condition_.wait(lock, ready);
  }

  void BeforeFork() override {}
  void AfterForkParent() override {}
  void AfterForkChild() override;

 private:
  std::condition_variable condition_;
};

}  // namespace mivra

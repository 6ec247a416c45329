// A mutex, and a condition variable for it, that are whole in a forked child: a mutex that
// another thread held at the fork would stay locked there forever, and a condition variable may
// count waiters the child does not have (a notify could wait for them).
//
// ForkSafeMutex takes part in the fork registry (fork_registry.h): it is locked by the forking
// thread before the fork, unlocked in the parent after it, and made new, unlocked, in the
// child. An object that holds one and must settle more in the child (what vanished threads
// held) joins the registry after the mutex is built: its own child handler then runs with the
// mutex whole already.
//
// Holding one, a thread must not join or leave the registry, nor begin a making
// (fork_registry.h): the lock and its release are counted for the check of that rule, and a
// wait on a ForkSafeCondition holds the mutex through a ForkSafeLock, which counts as well.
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

  void lock() {
    mutex_.lock();
    fork_rule::Took();
  }
  void unlock() {
    fork_rule::LetGo();
    mutex_.unlock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    fork_rule::Took();
    return true;
  }

  void BeforeFork() override;
  void AfterForkParent() override;
  void AfterForkChild() override;

 private:
  friend class ForkSafeLock;
  std::mutex mutex_;
};

// std::unique_lock for a ForkSafeMutex, as condition variables wait on one: taken by the
// constructor, let go by the destructor when held.
class ForkSafeLock {
 public:
  explicit ForkSafeLock(ForkSafeMutex& mutex) : lock_(mutex.mutex_) { fork_rule::Took(); }
  ~ForkSafeLock() {
    if (lock_.owns_lock()) fork_rule::LetGo();
  }
  ForkSafeLock(const ForkSafeLock&) = delete;
  ForkSafeLock& operator=(const ForkSafeLock&) = delete;

  void lock() {
    lock_.lock();
    fork_rule::Took();
  }
  void unlock() {
    fork_rule::LetGo();
    lock_.unlock();
  }
  bool owns_lock() const { return lock_.owns_lock(); }

  // Waits on `condition` (a ForkSafeCondition's, or one that the mutex's owner makes new in a
  // forked child), the mutex held again on return; it stays counted as held meanwhile.
  template <typename Ready>
  void Wait(std::condition_variable& condition, Ready ready) {
    condition.wait(lock_, ready);
  }
  template <typename Rep, typename Period, typename Ready>
  bool WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout,
               Ready ready) {
    return condition.wait_for(lock_, timeout, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable made new in a forked child.
class ForkSafeCondition final : public ForkAware {
 public:
  ForkSafeCondition();
  ~ForkSafeCondition();

  void notify_one() { condition_.notify_one(); }
  void notify_all() { condition_.notify_all(); }
  template <typename Rep, typename Period, typename Ready>
  bool wait_for(ForkSafeLock& lock, std::chrono::duration<Rep, Period> timeout, Ready ready) {
    return lock.WaitFor(condition_, timeout, ready);
  }
  template <typename Ready>
  void wait(ForkSafeLock& lock, Ready ready) {
    lock.Wait(condition_, ready);
  }

  void BeforeFork() override {}
  void AfterForkParent() override {}
  void AfterForkChild() override;

 private:
  std::condition_variable condition_;
};

}  // namespace mivra

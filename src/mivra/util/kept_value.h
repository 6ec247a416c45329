// A value made by the first thread that asks for it and kept for the others: the one-time
// set-ups that calls share (a template's tensor, a frame size's ground, a check of what this
// machine computes). In place of a function-local static for any set-up that takes time: a
// forked child would wait for ever on the static's guard if another thread was inside the
// set-up at the fork.
//
// The making runs with no lock held: it may run pools, and their threads (or host code the
// making reaches) may ask for the value too. While one thread makes, the others asking wait in
// slices and answer the host between them (CheckInterruption: Ctrl-C ends the wait, with
// nothing taken). A thread that the maker waits for (a worker of the maker's pools, or the
// maker itself, re-entered by host code) makes a value of its own instead, unkept. A making
// that throws keeps nothing: the next asker makes again. In a forked child a making that
// another thread had begun is forgotten: the child's first asker makes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "mivra/util/fork_safe_mutex.h"

namespace mivra {

// Who makes a KeptValue now, and the waits for it.
class KeptValueMaker final : public ForkAware {
 public:
  KeptValueMaker();
  ~KeptValueMaker();

  // Under `lock` (of `mutex`): true when the calling thread must make a value of its own,
  // since no one else makes one now; false after a wait for the maker (the caller looks
  // again). `unkept` tells whether the value must not be kept: the maker waits for the caller.
  // Throws Interrupted when the host asks to stop while it waits.
  bool MustMake(ForkSafeLock& lock, bool* unkept);
  // Under the lock: the calling thread makes now / is done (made or failed).
  void Begin() { maker_ = std::this_thread::get_id(); }
  void End() {
    maker_ = std::thread::id();
    made_.notify_all();
  }

  ForkSafeMutex& mutex() { return mutex_; }

  void BeforeFork() override {}
  void AfterForkParent() override {}
  void AfterForkChild() override;

 private:
  ForkSafeMutex mutex_;
  ForkSafeCondition made_;
  std::thread::id maker_;
};

template <typename Value>
class KeptValue {
 public:
  // The kept value when `fits(value)` holds (under the value's lock: keep it short), else the
  // one `make()` makes now (kept when the caller may keep it, see above). What make() throws
  // propagates.
  template <typename Fits, typename Make>
  Value Get(const Fits& fits, const Make& make);

  // The kept value, or the one make() makes now: made once, for good.
  template <typename Make>
  Value Once(const Make& make) {
    return Get([](const Value&) { return true; }, make);
  }

 private:
  KeptValueMaker maker_;
  std::optional<Value> value_;
};

template <typename Value>
template <typename Fits, typename Make>
Value KeptValue<Value>::Get(const Fits& fits, const Make& make) {
  ForkSafeLock lock(maker_.mutex());
  bool unkept = false;
  for (;;) {
    if (value_ && fits(*value_)) return *value_;
    if (maker_.MustMake(lock, &unkept)) break;
  }
  if (unkept) {
    lock.unlock();
    return make();
  }
  maker_.Begin();
  lock.unlock();
  try {
    Value made = make();
    std::optional<Value> replaced(made);
    lock.lock();
    value_.swap(replaced);
    maker_.End();
    // The value replaced goes after the lock: it may leave the fork registry (fork_registry.h).
    lock.unlock();
    return made;
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    maker_.End();
    throw;
  }
}

}  // namespace mivra

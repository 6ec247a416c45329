// One object of a type for the whole process, for state that threads share (a registry, a
// free list) and that must survive every thread.
#pragma once

#include <atomic>

#include "mivra/util/fork_registry.h"

namespace mivra {

// The object `slot` points to, made by `make()` (which returns a new one) on first use and
// never destroyed: a thread may still use it while the process exits. The making runs inside a
// ConstructionScope and under no static's guard, so a fork never lands inside it (see
// fork_registry.h); `slot` is a function-local static holding nullptr, which is constant-
// initialized and has no guard. A making that throws leaves the slot empty. A making must be
// short and wait for no other thread: makings in other threads wait for it, and so does a fork.
// A one-time set-up that takes time is a KeptValue (kept_value.h), made here and filled later.
// Once made, it may be asked for anywhere, under any lock (a deleter run under a member's lock
// reaches the pass memory this way). The making itself never runs while the calling thread
// holds a ForkSafeMutex (fork_registry.h: the check throws std::logic_error), and it starts no
// pool's thread.
template <typename T, typename Make>
T& MadeOnce(std::atomic<T*>& slot, Make make) {
  T* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  fork_rule::CheckNoneHeld("a process-wide object (MadeOnce) made");
  ConstructionScope scope;
  made = slot.load(std::memory_order_acquire);
  if (made == nullptr) {
    made = make();
    slot.store(made, std::memory_order_release);
  }
  return *made;
}

// The process's one T. T must be whole in a forked child: its mutexes are ForkSafeMutex
// (fork_safe_mutex.h), and what else it holds of other threads it settles as a ForkAware.
// T must be a type of an unnamed namespace: the static of a template made for any other type is
// shared by every module of the process that makes it (the binding modules each hold their own
// copy of the core).
template <typename T>
T& ProcessWide() {
  static std::atomic<T*> slot{nullptr};
  return MadeOnce(slot, [] { return new T(); });
}

}  // namespace mivra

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
// It is asked for with no ForkSafeMutex held (fork_registry.h): every request is checked, the
// fast path's too, so that a site that could make under a lock is found whatever the order of
// calls (MadeOnceUnderLock is for a site that may hold one). It starts no pool's thread.
template <typename T, typename Make>
T& MadeOnce(std::atomic<T*>& slot, Make make);

// MadeOnce for a site that may hold a ForkSafeMutex because the object is made already when it
// gets there (a block freed into the pass memory was handed out by it): an object made is handed
// out under any lock, as that cannot hang; only a making that really begins is checked (by its
// ConstructionScope).
template <typename T, typename Make>
T& MadeOnceUnderLock(std::atomic<T*>& slot, Make make) {
  T* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  ConstructionScope scope;
  made = slot.load(std::memory_order_acquire);
  if (made == nullptr) {
    made = make();
    slot.store(made, std::memory_order_release);
  }
  return *made;
}

template <typename T, typename Make>
T& MadeOnce(std::atomic<T*>& slot, Make make) {
  fork_rule::CheckNoneHeld("a process-wide object (MadeOnce) asked for");
  return MadeOnceUnderLock(slot, make);
}

// The process's one T. T must be whole in a forked child: its mutexes are ForkSafeMutex
// (fork_safe_mutex.h), and what else it holds of other threads it settles as a ForkAware.
// T must be a type of an unnamed namespace: the static of a template made for any other type is
// shared by every module of the process that makes it (the binding modules each hold their own
// copy of the core).
template <typename T>
std::atomic<T*>& ProcessWideSlot() {
  static std::atomic<T*> slot{nullptr};
  return slot;
}

template <typename T>
T& ProcessWide() {
  return MadeOnce(ProcessWideSlot<T>(), [] { return new T(); });
}

// ProcessWide for a site that may hold a ForkSafeMutex (MadeOnceUnderLock).
template <typename T>
T& ProcessWideUnderLock() {
  return MadeOnceUnderLock(ProcessWideSlot<T>(), [] { return new T(); });
}

}  // namespace mivra

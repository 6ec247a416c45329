// One object of a type for the whole process, for state that threads share (a registry, a
// free list) and that must survive every thread.
#pragma once

namespace mivra {

// The process's one T, created on first use and never destroyed: a thread may still use it
// while the process exits. T must be whole in a forked child: its mutexes are ForkSafeMutex
// (fork_safe_mutex.h), and what else it holds of other threads it settles as a ForkAware.
template <typename T>
T& ProcessWide() {
  static T* const instance = new T();
  return *instance;
}

}  // namespace mivra

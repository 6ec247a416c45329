// One object of a type for the whole process, for state that threads share (a registry, a
// free list) and that must survive every thread.
#pragma once

#include <type_traits>

#include "mivra/util/fork_registry.h"

namespace mivra {

// The process's one T, created on first use and never destroyed: a thread may still use it
// while the process exits. T is a member of the fork registry: its handlers make it whole in
// a forked child (its mutexes free, nothing left of the threads the child does not have).
template <typename T>
T& ProcessWide() {
  static_assert(std::is_base_of_v<ForkAware, T>, "a process-wide object joins the fork registry");
  static T* const instance = new T();
  return *instance;
}

}  // namespace mivra

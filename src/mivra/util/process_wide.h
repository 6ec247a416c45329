// One object of a type for the whole process, for state that threads share (a registry, a
// free list) and that must survive every thread.
#pragma once

#include <pthread.h>

#include <mutex>

namespace mivra {

// The process's one T, created on first use and never destroyed: a thread may still use it
// while the process exits. A forked child has none of the parent's threads, and maybe a mutex
// that one of them held: it starts with a new T of its own, and the old one is left as it is.
template <typename T>
T& ProcessWide() {
  static T* instance = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    instance = new T();
    pthread_atfork(nullptr, nullptr, [] { instance = new T(); });
  });
  return *instance;
}

}  // namespace mivra

// Thread creation made to fail on demand, for tests of what a pool does when it cannot start
// its threads. Include it in exactly one file of a test binary: its pthread_create takes the
// place of the system's for every std::thread of that binary.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace mivra {
namespace failing_thread_start {
inline std::atomic<int> fail_at{0};
inline std::atomic<int> created{0};
}  // namespace failing_thread_start

// From now on the nth thread creation and every later one fail (EAGAIN); 0 ends that.
inline void FailThreadCreation(int nth) {
  failing_thread_start::created = 0;
  failing_thread_start::fail_at = nth;
}

}  // namespace mivra

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int n = ++mivra::failing_thread_start::created;
  const int fail_at = mivra::failing_thread_start::fail_at;
  if (fail_at != 0 && n >= fail_at) return EAGAIN;
  return real(thread, attr, start, arg);
}

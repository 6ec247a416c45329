// Allocations made to fail on demand, for tests of what code does when memory runs out. Include
// it in exactly one file of a test binary: its operator new takes the place of the library's
// for that binary.
#pragma once

#include <cstdlib>
#include <new>

namespace mivra {
namespace failing_allocation {
// Allocations the calling thread may still make; -1: no limit.
inline thread_local long allowed = -1;
}  // namespace failing_allocation

// From now on the calling thread's allocations after its next `n` throw std::bad_alloc; -1
// ends that. Other threads allocate as before.
inline void FailAllocationsAfter(long n) { failing_allocation::allowed = n; }

}  // namespace mivra

// Not inlined: the compiler would pair the malloc() and free() inside with new- and
// delete-expressions and warn.
__attribute__((noinline)) void* operator new(std::size_t size) {
  long& allowed = mivra::failing_allocation::allowed;
  if (allowed == 0) throw std::bad_alloc();
  if (allowed > 0) --allowed;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

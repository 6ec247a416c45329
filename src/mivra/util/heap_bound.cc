/*
 * Caps glibc's malloc arenas by the core count, unless the environment already names a limit, and
 * returns the cap set or 0.
 */
#include "mivra/util/heap_bound.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "mivra/util/pooled_thread.h"

namespace mivra {

namespace {

// Whether the environment names a heap limit of the host's own.
bool HostSetHeapLimit(const char* arena_max, const char* tunables) {
  // An empty value counts as unset.
  if (arena_max != nullptr && arena_max[0] != '\0') return true;
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max=") != nullptr;
}

}  // namespace

size_t BoundCLibraryHeaps() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  if (HostSetHeapLimit(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) return 0;
  try {
    // At least two: 1 core gives 2, 8 give 8.
    const size_t heaps = std::max<size_t>(2, AvailableCores());
    // mallopt returns 1 on success; otherwise control falls through to 0.
    if (mallopt(M_ARENA_MAX, static_cast<int>(heaps)) == 1) return heaps;
  } catch (const std::exception&) {
  }
#endif
  return 0;
}

}  // namespace mivra

// A bound on the memory the C library's allocator keeps for the process's threads.
//
// The C library gives threads heaps of their own (arenas), up to eight per core, and keeps in
// each what its threads freed at the top of it: once a large block has been freed (a frame, a
// pass's tensors), it trims a heap only when more than twice that block's size (up to 64 MiB)
// lies free at its top, and a trim of the whole process (malloc_trim) does not reach the top of
// a thread's heap at all. A host whose threads come and go, and whose calls start threads of the
// module and of libtorch, spreads its work over ever more heaps, each of which ends up keeping
// the most any of its threads ever freed at once: memory held, not used, round after round.
// Bounding the number of heaps to the cores the process may use bounds that, at no cost in
// speed (no more threads than cores run at once to contend for them).
#pragma once

#include <cstddef>

namespace mivra {

// Limits the C library's heaps to `AvailableCores()` (at least 2), unless the host chose a
// limit of its own (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES). Takes
// effect only while the process has no more heaps than the C library's own threshold for
// setting its limit (eight on a 64-bit system): a process that already spread over more keeps
// the C library's default. Returns the limit set, 0 when none was. Never throws.
size_t BoundCLibraryHeaps();

}  // namespace mivra

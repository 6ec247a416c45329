// Memory kept for reuse across one network pass.
//
// A pass allocates and frees the same large tensors layer after layer. Each such block is a
// fresh mapping from the C library that the kernel zero-fills page by page and unmaps again
// on free: most of a plain pass's time goes to page faults. While a PassMemoryScope is open,
// libtorch's CPU allocator is replaced by one that keeps freed large blocks and hands them
// out again (best fit, down to a quarter of a block's size), and asks for huge pages for the
// large fresh ones; small blocks, and everything outside a scope, go to libtorch's default
// CPU allocator unchanged.
//
// - Nothing stays changed: the first scope installs the allocator (only over libtorch's own
//   default: a host's own allocator is left alone and the scope does nothing), the last one
//   to close restores the default and returns every kept block. No thread count is touched.
//   The free memory inside the C library's heaps (the loops' threads take one each) is given
//   back to the system then too; that at the top of a thread's heap, which no trim of the C
//   library reaches, is bounded by the number of heaps instead (util/heap_bound.h).
// - Any thread may allocate while a scope is open (a host thread's tensors share the kept
//   blocks); a block freed after its scope closed goes straight back to the default
//   allocator, whichever allocator is installed then.
// - A process forked while a scope is open starts on libtorch's default allocator with no
//   scope open and nothing kept; the blocks of the pass it inherited are plain default blocks
//   to it. The parent goes on unchanged.
// - Fragmentation is bounded: before a block is made fresh, kept ones are returned until the
//   footprint (blocks in use plus kept) with it stays within the most the pass has requested
//   at once.
// - Only where memory comes from changes: every tensor op and its result stay the same.
#pragma once

#include <cstddef>

namespace mivra {

// Opens a pass (scopes nest and may be open on several threads at once: the memory is kept
// until the last one closes). Closing never throws.
class PassMemoryScope {
 public:
  PassMemoryScope();
  ~PassMemoryScope();
  PassMemoryScope(const PassMemoryScope&) = delete;
  PassMemoryScope& operator=(const PassMemoryScope&) = delete;

 private:
  unsigned forks_;  // ForkCount() where it opened: a forked child does not close it
};

// What the reuse is doing now, for tests and benchmarks.
struct PassMemoryState {
  bool installed = false;      // the reusing allocator is libtorch's CPU allocator now
  size_t kept_bytes = 0;       // freed blocks kept for reuse
  size_t reused_blocks = 0;    // blocks handed out again, counted over the process's life
};
PassMemoryState CurrentPassMemory();

// Test hook: false makes scopes opened from now on do nothing (the plain allocation path).
// Not part of the module's interface.
void SetPassMemoryReuse(bool enabled);

}  // namespace mivra

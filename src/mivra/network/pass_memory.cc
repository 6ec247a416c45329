#include "mivra/network/pass_memory.h"

#include <c10/core/CPUAllocator.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mivra/util/fork_registry.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/process_wide.h"

namespace mivra {

namespace {

// Smaller blocks come from the C library's heap without fresh mappings already.
constexpr size_t kMinKeptBlock = size_t{1} << 20;
// A kept block serves a request of at least a quarter of its size: a pass's sizes vary by
// layer, and a larger block taken is a fresh one saved; a small tensor holds no large block.
constexpr size_t kFitShare = 4;
// Fresh blocks that span a whole huge page are asked to be backed by huge pages: one page
// fault per 2 MiB instead of 512. Above the C library's largest mmap threshold a block is a
// mapping of its own; below it, it lies in one of the C library's heaps (the loops' threads
// each have one), where the hint stays on the region for the blocks made there later, and
// these are most of a pass's blocks.
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr size_t kHugePagesFrom = 2 * kHugePage;

void AskForHugePages(void* block, size_t size) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  // A hint: where the kernel refuses it, the block is served page by page as before.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Every block the reusing allocator hands out is a block of libtorch's default allocator
// (its raw interface: data pointer == context), so the default's own deleter frees it
// correctly at any time, and freeing a block that is not kept here needs no record.
void DefaultFree(void* block) { c10::GetDefaultCPUAllocator()->raw_deleter()(block); }

// Joins the fork registry at its lowest level: the pool's lock is taken after every other
// member's before a fork (they may free tensors while holding theirs), and the child is back
// on the default allocator before any other member's child handler runs.
struct Pool final : ForkAware {
  Pool() { JoinForkRegistry(ForkLevel::kMemory); }

  void BeforeFork() override;
  void AfterForkParent() override;
  void AfterForkChild() override;

  std::mutex mutex;
  bool enabled = true;
  int open = 0;             // scopes open now
  bool installed = false;   // the reusing allocator replaced the default for these scopes
  // Blocks handed out during the open scopes, by address: size of the block and of the
  // request. Cleared when the last scope closes (a block still in use is then a plain
  // default block).
  std::unordered_map<void*, std::pair<size_t, size_t>> in_use;
  std::multimap<size_t, void*> kept;  // by size
  size_t kept_bytes = 0;
  size_t in_use_bytes = 0;    // block sizes
  size_t demand = 0;          // requested sizes of the blocks in use
  size_t demand_peak = 0;
  size_t reused = 0;
};

Pool& ThePool() {
  // Never destroyed: tensors freed while the process exits still reach their deleter. The
  // fork handlers are in place before anything takes the lock.
  return ProcessWide<Pool>();
}

// The pool for the allocator and the deleter, which run under any lock (a tensor made or freed
// under a lock of the module): a block reaches them only once a scope has made the pool and
// installed the allocator.
Pool& MadePool() { return ProcessWideUnderLock<Pool>(); }

void FreeBlock(void* block);

class ReusingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t n) const override {
    c10::Allocator* base = c10::GetDefaultCPUAllocator();
    if (n < kMinKeptBlock) return base->allocate(n);
    Pool& pool = MadePool();
    std::vector<void*> released;
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (!pool.installed) return base->allocate(n);
      auto fit = pool.kept.lower_bound(n);
      if (fit != pool.kept.end() && n >= fit->first / kFitShare) {
        void* block = fit->second;
        const size_t size = fit->first;
        pool.kept.erase(fit);
        pool.kept_bytes -= size;
        Use(pool, block, size, n);
        ++pool.reused;
        return {block, block, &FreeBlock, c10::Device(c10::DeviceType::CPU)};
      }
      // A fresh block: first return kept ones, largest first, until the footprint with it
      // stays within the most the pass has needed at once.
      const size_t limit = std::max(pool.demand_peak, pool.demand + n);
      while (!pool.kept.empty() && pool.in_use_bytes + pool.kept_bytes + n > limit) {
        auto largest = std::prev(pool.kept.end());
        pool.kept_bytes -= largest->first;
        released.push_back(largest->second);
        pool.kept.erase(largest);
      }
    }
    for (void* block : released) DefaultFree(block);
    void* block = base->raw_allocate(n);
    if (n >= kHugePagesFrom) AskForHugePages(block, n);
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      // Recorded only while the scopes are open: after the last one closed it is a plain
      // default block (FreeBlock finds no record and gives it back).
      if (pool.installed) Use(pool, block, n, n);
    }
    return {block, block, &FreeBlock, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &FreeBlock; }

 private:
  static void Use(Pool& pool, void* block, size_t size, size_t request) {
    pool.in_use.emplace(block, std::make_pair(size, request));
    pool.in_use_bytes += size;
    pool.demand += request;
    pool.demand_peak = std::max(pool.demand_peak, pool.demand);
  }
};

ReusingAllocator& TheAllocator() {
  return ProcessWide<ReusingAllocator>();
}

// Ends the reuse (under the lock): libtorch's default allocator back in place and no record
// left. Returns the kept blocks, for the caller to free outside the lock.
std::vector<void*> EndReuse(Pool& pool) {
  if (c10::GetCPUAllocator() == &TheAllocator()) {
    c10::SetCPUAllocator(c10::GetDefaultCPUAllocator(), 0);
  }
  pool.installed = false;
  pool.in_use.clear();
  pool.in_use_bytes = pool.demand = pool.demand_peak = 0;
  std::vector<void*> blocks;
  for (const auto& entry : pool.kept) blocks.push_back(entry.second);
  pool.kept.clear();
  pool.kept_bytes = 0;
  return blocks;
}

// The deleter of every block the reusing allocator hands out, and its raw deleter: while
// it is installed, libtorch frees raw blocks of the default allocator through it as well.
void FreeBlock(void* block) {
  if (block == nullptr) return;
  Pool& pool = MadePool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.in_use.find(block);
    if (it != pool.in_use.end()) {
      const auto [size, request] = it->second;
      pool.in_use.erase(it);
      pool.in_use_bytes -= size;
      pool.demand -= request;
      pool.kept.emplace(size, block);
      pool.kept_bytes += size;
      return;
    }
  }
  DefaultFree(block);
}

// A fork waits until no other thread is inside the pool, so the child's copy of it is whole
// and its lock is free.
void Pool::BeforeFork() { mutex.lock(); }
void Pool::AfterForkParent() { mutex.unlock(); }

// The child has only the thread that forked: the scopes open in the parent never close here
// (and one this thread had open must not close the child's own). The child starts on the
// default allocator with no scope open; the kept blocks are returned, and a block of the pass
// still in use is freed as a plain default block (no record of it is left).
void Pool::AfterForkChild() {
  open = 0;
  const std::vector<void*> released = EndReuse(*this);
  mutex.unlock();
  for (void* block : released) DefaultFree(block);
}

}  // namespace

PassMemoryScope::PassMemoryScope() {
  Pool& pool = ThePool();
  // Made before the lock is taken: a fork that holds the construction gate waits for the lock.
  ReusingAllocator& allocator = TheAllocator();
  std::lock_guard<std::mutex> lock(pool.mutex);
  forks_ = ForkCount();
  if (pool.open++ > 0 || !pool.enabled) return;
  // Only over libtorch's own default allocator, whose blocks can be freed by its raw deleter.
  c10::Allocator* current = c10::GetCPUAllocator();
  if (current != c10::GetDefaultCPUAllocator() || current->raw_deleter() == nullptr) return;
  c10::SetCPUAllocator(&allocator, 0);
  pool.installed = c10::GetCPUAllocator() == &allocator;
}

PassMemoryScope::~PassMemoryScope() {
  Pool& pool = ThePool();
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (forks_ != ForkCount() || --pool.open > 0 || !pool.installed) return;
    released = EndReuse(pool);
  }
  for (void* block : released) DefaultFree(block);
  // The pass's blocks were made on every thread of its loops, in the C library's per-thread
  // arenas, which keep what is freed: the last scope gives back what lies free inside them
  // (the free top of a thread's arena stays, util/heap_bound.h). The next pass faults it in
  // again, 2 MiB at a time for its large blocks.
  malloc_trim(0);
}

PassMemoryState CurrentPassMemory() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  PassMemoryState state;
  state.installed = pool.installed && c10::GetCPUAllocator() == &TheAllocator();
  state.kept_bytes = pool.kept_bytes;
  state.reused_blocks = pool.reused;
  return state;
}

void SetPassMemoryReuse(bool enabled) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.enabled = enabled;
}

}  // namespace mivra

#include "mivra/imaging/scratch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/process_wide.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

constexpr size_t kSlots = static_cast<size_t>(ScratchSlot::kCount);

// Buffers of threads that have ended, for the next threads' first calls. Memory the process
// has never written costs far more to touch the first time than the pixel work on it (the
// system hands it out page by page, and some hosts much more slowly still), and the loops'
// threads end after every call: without this, every call would write its frame-sized
// buffers into fresh memory again, once per thread.
// Threads may end while the process exits. The kept buffers belong to no thread: a forked
// child's threads take them as the parent's would.
struct FreeBuffers {
  ForkSafeMutex mutex;
  std::array<std::vector<cv::Mat>, kSlots> slots;
};

FreeBuffers& TheFreeBuffers() { return ProcessWide<FreeBuffers>(); }

// At most this many buffers per slot wait for a thread: about as many as threads can score
// at once.
size_t MaxKeptPerSlot() { return 2 * ProcessorCount(); }

// Whether a thread's buffer can go to another thread: it holds memory, and no view of it is
// alive.
bool Unreferenced(const cv::Mat& buffer) {
  return !buffer.empty() && buffer.u != nullptr && buffer.u->refcount == 1;
}

// One thread's buffers of one kind; handed on when the thread ends or lends them.
struct ThreadBuffers {
  std::array<cv::Mat, kSlots> buffers;

  ~ThreadBuffers() { HandOn(); }

  // Puts the buffers that nothing else refers to (no view of them is alive) into the free
  // ones; the others stay.
  void HandOn() {
    FreeBuffers& free = TheFreeBuffers();
    // Asked before the lock: a process-wide value, made on first use (fork_registry.h).
    const size_t max_kept = MaxKeptPerSlot();
    std::lock_guard<ForkSafeMutex> lock(free.mutex);
    for (size_t i = 0; i < kSlots; ++i) {
      cv::Mat& buffer = buffers[i];
      if (!Unreferenced(buffer)) continue;
      if (free.slots[i].size() < max_kept) free.slots[i].push_back(buffer);
      buffer.release();
    }
  }

  // The thread's buffer for `slot`, one that `fits` where one is at hand: the thread's own, or
  // a kept one (of an ended thread) in its place, the thread's own then kept for another
  // thread as a thread's buffers are when it ends; else the thread's own or the last one
  // kept, to be made anew. Frames of two sizes by turns thus each find written memory.
  template <typename Fits>
  cv::Mat& For(ScratchSlot slot, Fits&& fits) {
    cv::Mat& buffer = buffers[static_cast<size_t>(slot)];
    if (!buffer.empty() && fits(buffer)) return buffer;
    // A buffer still in view stays with its thread.
    if (!buffer.empty() && !Unreferenced(buffer)) return buffer;
    FreeBuffers& free = TheFreeBuffers();
    std::lock_guard<ForkSafeMutex> lock(free.mutex);
    std::vector<cv::Mat>& kept = free.slots[static_cast<size_t>(slot)];
    const auto it = std::find_if(kept.rbegin(), kept.rend(), fits);
    if (it != kept.rend()) {
      std::swap(*it, buffer);
      if (it->empty()) kept.erase(std::next(it).base());
    } else if (buffer.empty() && !kept.empty()) {
      buffer = kept.back();
      kept.pop_back();
    }
    return buffer;
  }
};

// This thread's kept values, in the order they were made.
std::vector<scratch_internal::KeptValue*>& KeptValues() {
  thread_local std::vector<scratch_internal::KeptValue*> values;
  return values;
}

// Releases this thread's largest kept values until the others hold at most the bound.
void TrimKeptValues() {
  std::vector<scratch_internal::KeptValue*>& values = KeptValues();
  std::vector<std::pair<size_t, scratch_internal::KeptValue*>> by_size;
  size_t total = 0;
  for (scratch_internal::KeptValue* value : values) {
    const size_t bytes = value->Bytes();
    total += bytes;
    by_size.emplace_back(bytes, value);
  }
  if (total <= kMaxKeptValueBytes) return;
  std::sort(by_size.begin(), by_size.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [bytes, value] : by_size) {
    if (total <= kMaxKeptValueBytes) break;
    value->Release();
    total -= bytes;
  }
}

// This thread's buffers: those ThreadScratch gives views of, or ThreadScratchImage's.
ThreadBuffers& Buffers(bool whole_images) {
  thread_local std::array<ThreadBuffers, 2> buffers;
  return buffers[whole_images ? 1 : 0];
}

}  // namespace

namespace scratch_internal {

// The list is made before the first value that joins it is complete, so it outlives them all.
KeptValue::KeptValue() { KeptValues().push_back(this); }

KeptValue::~KeptValue() {
  std::vector<KeptValue*>& values = KeptValues();
  values.erase(std::remove(values.begin(), values.end(), this), values.end());
}

}  // namespace scratch_internal

size_t ScratchBytes(const cv::Mat& m) {
  return m.u != nullptr ? m.u->size : 0;
}

void LendThreadScratch() {
  Buffers(false).HandOn();
  Buffers(true).HandOn();
  TrimKeptValues();
}

cv::Mat ThreadScratch(ScratchSlot slot, cv::Size size, int type) {
  if (size.width <= 0 || size.height <= 0) return cv::Mat();
  const auto fits = [&](const cv::Mat& m) {
    return m.type() == type && m.rows >= size.height && m.cols >= size.width;
  };
  cv::Mat& buffer = Buffers(false).For(slot, fits);
  if (!fits(buffer)) {
    buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), type);
  }
  return buffer(cv::Rect(cv::Point(0, 0), size));
}

cv::Mat ThreadScratchImage(ScratchSlot slot, cv::Size size, int type) {
  if (size.width <= 0 || size.height <= 0) return cv::Mat();
  cv::Mat& buffer = Buffers(true).For(
      slot, [&](const cv::Mat& m) { return m.size() == size && m.type() == type; });
  buffer.create(size, type);
  return buffer;
}

}  // namespace mivra

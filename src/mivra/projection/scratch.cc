#include "mivra/projection/scratch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <vector>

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
struct FreeBuffers {
  std::mutex mutex;
  std::array<std::vector<cv::Mat>, kSlots> slots;
};

// Threads may end while the process exits; a forked child starts with no kept buffers.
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
    std::lock_guard<std::mutex> lock(free.mutex);
    for (size_t i = 0; i < kSlots; ++i) {
      cv::Mat& buffer = buffers[i];
      if (!Unreferenced(buffer)) continue;
      if (free.slots[i].size() < MaxKeptPerSlot()) free.slots[i].push_back(buffer);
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
    std::lock_guard<std::mutex> lock(free.mutex);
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

// This thread's buffers: those ThreadScratch gives views of, or ThreadScratchImage's.
ThreadBuffers& Buffers(bool whole_images) {
  thread_local std::array<ThreadBuffers, 2> buffers;
  return buffers[whole_images ? 1 : 0];
}

}  // namespace

void LendThreadScratch() {
  Buffers(false).HandOn();
  Buffers(true).HandOn();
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

// Per-thread scratch images and values of the scorers, reused from call to call. A fresh
// frame-sized allocation is paid again on every call (the memory comes back from the system
// page by page), which outweighs the pixel work of scoring one more keypoint set.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

enum class ScratchSlot {
  kWarpedTemplate,
  kGroundMask,
  kLineMask,
  kFrameGrey,  // the line detection's steps
  kTopHat,
  kOpening,
  kBlurred,
  kEdgeMap,
  kWarpedChannel0,  // a colour template warped channel by channel
  kWarpedChannel1,
  kWarpedChannel2,
  kCount
};

// A `size` image of `type` on this thread's buffer for `slot` (grown as needed, never
// shrunk). Valid until the next call for the same slot on the same thread: use it only for
// values that do not leave the call. An empty Mat for a size that is not positive, so that
// whatever is written into it behaves as with no buffer at all. A thread keeps its buffers
// until it ends, or until it lends them (LendThreadScratch); a buffer too small for `size`
// is exchanged for a kept one that is large enough, when there is one.
cv::Mat ThreadScratch(ScratchSlot slot, cv::Size size, int type);

// Hands this thread's buffers that no live view refers to over to the next thread that asks
// for a buffer of their slot (a thread's buffers are handed on the same way when it ends),
// and releases its largest kept values (ThreadScratchValue) beyond kMaxKeptValueBytes.
// For a task that has finished with its scratch on a thread that may next run other work:
// the memory stays written and in use instead of being left with that thread.
void LendThreadScratch();

// The same as a whole buffer of exactly `size`, never a view into a larger one: for the input of
// a filter that reads past a view's edges (OpenCV's morphology and blur do), where a view
// would let stale pixels in. When the size or type changes, exchanged for a kept buffer of
// that size and type, or else reallocated.
cv::Mat ThreadScratchImage(ScratchSlot slot, cv::Size size, int type);

// The storage a kept value holds, for the bound below: each type kept by ThreadScratchValue
// has an overload (beside the type, found by argument-dependent lookup).
template <typename T, typename A>
size_t ScratchBytes(const std::vector<T, A>& v) {
  return v.capacity() * sizeof(T);
}
size_t ScratchBytes(const cv::Mat& m);

// What a thread keeps through ThreadScratchValue, at most, after LendThreadScratch: its
// largest values are released until the rest hold no more, so that one huge frame does not
// leave its storage with a thread for good. Far above what scoring a 4K frame keeps.
constexpr size_t kMaxKeptValueBytes = size_t{64} << 20;

namespace scratch_internal {

// One value kept by a thread, on that thread's list while it lives.
class KeptValue {
 public:
  KeptValue();
  virtual ~KeptValue();
  KeptValue(const KeptValue&) = delete;
  KeptValue& operator=(const KeptValue&) = delete;
  virtual size_t Bytes() const = 0;
  virtual void Release() = 0;
};

template <typename T>
class Kept final : public KeptValue {
 public:
  T value{};
  size_t Bytes() const override { return ScratchBytes(value); }
  void Release() override { value = T(); }
};

}  // namespace scratch_internal

// This thread's value of type T for one use: `Use` is a tag type of the caller's, one per
// place that keeps a value, so that no two places share one. The value holds what its last
// use left in it (its storage serves the next use on this thread) until the thread ends or
// LendThreadScratch releases it to keep within kMaxKeptValueBytes.
template <typename T, typename Use>
T& ThreadScratchValue() {
  thread_local scratch_internal::Kept<T> kept;
  return kept.value;
}

}  // namespace mivra

// Per-thread scratch images of the scorers, reused from call to call. A fresh frame-sized
// allocation is paid again on every call (the memory comes back from the system page by
// page), which outweighs the pixel work of scoring one more keypoint set.
#pragma once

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
// for a buffer of their slot (a thread's buffers are handed on the same way when it ends).
// For a task that has finished with its scratch on a thread that may next run other work:
// the memory stays written and in use instead of being left with that thread.
void LendThreadScratch();

// The same as a whole buffer of exactly `size`, never a view into a larger one: for the input of
// a filter that reads past a view's edges (OpenCV's morphology and blur do), where a view
// would let stale pixels in. When the size or type changes, exchanged for a kept buffer of
// that size and type, or else reallocated.
cv::Mat ThreadScratchImage(ScratchSlot slot, cv::Size size, int type);

}  // namespace mivra

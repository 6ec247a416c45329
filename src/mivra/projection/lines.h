// Painted-line detection in a camera frame, split at the seam the work itself has: the
// frame-only steps (grey, 31 x 31 white top-hat, blur, Canny) depend on the frame alone and
// are computed once per frame as a FrameEdges value; only the cut to a ground mask and the
// dilation run per keypoint set.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/imaging/bit_image.h"

namespace mivra {

// The parameters of the detector. The defaults are the ones every scorer uses.
struct LineDetectionParams {
  long long blur_ksize = 5;        // Gaussian blur with a k x k kernel when k is odd (floored k % 2 == 1)
  double canny_low = 30;           // hysteresis thresholds of Canny (aperture 3, L1 gradient)
  double canny_high = 100;
  bool use_tophat = true;          // 31 x 31 rectangular white top-hat before the blur
  long long dilate_kernel_size = 3;  // dilation with a k x k rectangle when k > 1
  long long dilate_iterations = 3;
};

// The frame-only part of the detection: the Canny edge map (CV_8UC1, 0 or 255) of one frame,
// plus the frame's height and width. Cheap to copy (shared state); the edges are computed
// on first use, once, and several threads may ask at the same time. A FrameEdges made from a
// frame the detector cannot take (wrong channels or depth) throws the OpenCV error when its
// edges are first asked for, not when it is made, so a scorer reports it at the step where
// the line detection runs.
class FrameEdges {
 public:
  FrameEdges() = default;

  // Lazily computed edges of a BGR (or BGRA) frame. The frame's pixels are shared, not
  // copied: keep them unchanged while this value is in use.
  static FrameEdges FromFrame(const cv::Mat& frame, const LineDetectionParams& params = {});
  // The same, with the frame size taken from the host array's shape rather than the Mat
  // (they differ only for arrays the detector refuses).
  static FrameEdges FromFrame(const cv::Mat& frame, cv::Size frame_size,
                              const LineDetectionParams& params);
  // A frame of `size` whose edges fail with `error` when first asked for.
  static FrameEdges FromError(cv::Size size, std::exception_ptr error,
                              const LineDetectionParams& params = {});

  int height() const;
  int width() const;
  const LineDetectionParams& params() const;

  // The edge map; computes it on first call (thread-safe). Throws the detector's error.
  const cv::Mat& Edges() const;

  // The edge map as bits, a row of (width + 63) / 64 words per frame row (bit c % 64 of
  // word c / 64 is column c); computed on first call from Edges() (thread-safe). Throws
  // what Edges() throws, and std::logic_error for an edge map that is not CV_8UC1.
  const std::vector<uint64_t>& EdgeBits() const;

  // The edges dilated with params() over the whole frame, as bits of the whole frame (box
  // from (0, 0)): the predicted lines wherever a pixel's dilation window lies in the ground.
  // Computed with EdgeBits() (thread-safe; throws what it throws); null where the bit path
  // does not take params().
  const BitImage* DilatedEdgeBits() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The per-ground-mask part: edges where `ground_mask` is non-zero, dilated with the
// parameters of `edges` (when the kernel size is > 1), as a 0/1 CV_8UC1 mask of the frame's
// size. `ground_mask` is CV_8UC1 of the frame's size; cv::Exception otherwise.
cv::Mat PredictedLines(const FrameEdges& edges, const cv::Mat& ground_mask);

// Throws what PredictedLines throws (the frame's own edge error, or the cut's refusal of a
// mask of another size) for a ground mask of `mask_size`, without a mask of that size:
// a caller about to make a mask the cut would refuse (a warp to a size no frame of the call
// has, possibly a huge one) asks this first. Returns when the sizes agree or `mask_size` is
// empty (the cut takes an empty mask as none).
void CheckGroundMaskSize(const FrameEdges& edges, cv::Size mask_size);

// The rectangle of the frame outside which the predicted lines of a ground mask are all 0:
// the box of the ground's non-zero pixels grown by the dilation's reach, clipped to the frame.
cv::Rect PredictedLinesBox(const FrameEdges& edges, const cv::Rect& ground_box);

// PredictedLines cut to `box` (from PredictedLinesBox): the same pixels as
// PredictedLines(edges, ground_mask)(box), at the cost of the box alone.
cv::Mat PredictedLinesInBox(const FrameEdges& edges, const cv::Mat& ground_mask,
                            const cv::Rect& box);

// PredictedLinesInBox's pixels as bits into `out` (its storage reused). Throws what
// PredictedLinesInBox throws.
void PredictedLineBitsInBox(const FrameEdges& edges, const cv::Mat& ground_mask,
                            const cv::Rect& box, BitImage* out);

// The same from a ground mask held as bits: `ground.box` is the whole mask, from (0, 0). The
// same pixels and errors as the byte mask ground.ToMask() gives; without a byte in between
// where the bit path takes the cut.
void PredictedLineBitsInBox(const FrameEdges& edges, const BitImage& ground, const cv::Rect& box,
                            BitImage* out);

// Both parts in one call: extract_mask_of_ground_lines_in_image.
cv::Mat ExtractMaskOfGroundLinesInImage(const cv::Mat& frame, const cv::Mat& ground_mask,
                                        const LineDetectionParams& params = {});

}  // namespace mivra

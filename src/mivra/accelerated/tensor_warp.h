// The tensor perspective warp (warp_image_pytorch) and the single-frame score that uses it
// (evaluate_keypoints_for_frame_gpu). Includes libtorch: for this folder and the bindings.
#pragma once

#include <exception>
#include <string>

#include <opencv2/core.hpp>
#include <torch/types.h>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/util/score.h"

namespace mivra {

// The tensor path of the warp: `image` (h x w or h x w x C, any numeric type) and
// `homography` (3 x 3) as tensors, converted to float32 on `device` (already resolved); each
// output pixel samples the image bilinearly (zero border, aligned corners) at the inverse
// mapping divided by (sz + 1e-8). Returns out_h x out_w x C 8-bit (C = 1 or a 2-D image: 2-D;
// C > CV_CN_MAX: a 3-D Mat of one channel, as cv2 sees such an array), clipped to 0..255 and
// truncated; a NaN sample (a one-pixel-wide image) gives 0. On the CPU the output is sampled
// in row bands, the same values as the ops over the whole output: called from a loop's
// thread (util/pooled_thread.h) on that thread alone, from any other on the process's free
// cores, as is the conversion of a large image to float32; Ctrl-C is asked between
// bands and between the conversion's blocks (throws Interrupted). Throws
// ValueError "not enough values to unpack (expected 2, got N)" for an image of fewer than two
// axes, and libtorch's errors (a singular homography, a device it refuses).
cv::Mat WarpImageTensor(const torch::Tensor& image, const torch::Tensor& homography,
                        int64_t out_w, int64_t out_h, const std::string& device);

// Where the host's arguments of the warp failed to convert; null when they did not.
struct WarpInputs {
  std::exception_ptr entry_error;   // the warp's argument checks refuse the call
  torch::Tensor image;              // undefined when image_error is set
  std::exception_ptr image_error;   // torch's conversion of the image failed
  torch::Tensor homography;
  std::exception_ptr homography_error;
  // The OpenCV fallback's inputs (cv2's own conversion), or the error it raises.
  cv::Mat cv_image, cv_homography;
  std::exception_ptr cv_error;
};

// warp_image_pytorch: `entry_error`, when set, thrown as it is (before the fallback); then the
// tensor path; on any failure the error record "PyTorch warping failed: <text>, falling back
// to OpenCV" and OpenCV's warp of the inputs (whose failure is thrown). `device` is already
// resolved.
cv::Mat WarpImageWithFallback(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                              const std::string& device);

// The outcome of evaluate_keypoints_for_frame_gpu's own work.
struct TensorWarpScore {
  Score score;
  bool fall_back = false;  // the caller returns the single-frame score instead
};

// evaluate_keypoints_for_frame_gpu's guarded steps for one set (pairs up to the shorter list,
// (0, 0) frame points dropped): fewer than 4 pairs or twisted projected corners give 0.0
// quietly; InvalidMask or ValueError: the debug record "Keypoint evaluation failed: <text>"
// and 0.0; any other failure: the error record "GPU evaluation failed: <text>, falling back
// to CPU" and fall_back. `frame_error`, when set, is raised where the frame's size is read;
// `warp_inputs` carries the template (its homography fields are filled here). Where the warp
// runs in bands, its grey and masks are made in them and the frame's edges beside them; a
// template whose warped layout the grey conversion refuses (not 3 or 4 channels) meets that
// refusal before any pixel is sampled.
TensorWarpScore ScoreKeypointsWithTensorWarp(const Keypoints& template_keypoints,
                                             const Keypoints& frame_keypoints,
                                             const FrameEdges& frame_edges,
                                             std::exception_ptr frame_error,
                                             WarpInputs warp_inputs, const std::string& device);

}  // namespace mivra

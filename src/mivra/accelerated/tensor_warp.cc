#include "mivra/accelerated/tensor_warp.h"

#include <cmath>
#include <cstring>
#include <string>

#include <c10/core/InferenceMode.h>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/masks.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {

cv::Mat WarpImageTensor(const torch::Tensor& image, const torch::Tensor& homography,
                        int64_t out_w, int64_t out_h, const std::string& device_text) {
  c10::InferenceMode inference_guard;
  CallingThreadOnly one_thread;
  const torch::Device device(device_text);
  torch::Tensor image_tensor = image.to(device).to(torch::kFloat32);
  const torch::Tensor h_tensor = homography.to(device).to(torch::kFloat32);
  if (image.dim() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(image.dim()) + ")");
  }
  int64_t channels = 1;
  if (image.dim() == 2) {
    image_tensor = image_tensor.unsqueeze(-1);
  } else {
    channels = image.size(2);
  }
  const torch::Tensor grid = OutputPixelGrid(out_h, out_w, device);
  const torch::Tensor h_inv = torch::inverse(h_tensor);
  const torch::Tensor image_batch = image_tensor.permute({2, 0, 1}).unsqueeze(0);
  torch::Tensor warped =
      SampleThroughInverse(image_batch, h_inv.unsqueeze(0), grid, out_h, out_w);
  warped = warped.squeeze(0).permute({1, 2, 0});
  if (channels == 1) warped = warped.squeeze(-1);
  const torch::Tensor host = warped.to(torch::kCPU).contiguous();

  // Clip to 0..255 and drop the fraction; NaN (0 * NaN weights of a one-pixel axis) gives 0.
  const int c = warped.dim() == 3 ? static_cast<int>(warped.size(2)) : 1;
  // A Mat holds at most CV_CN_MAX channels: more make a 3-D Mat of one channel, as cv2 makes
  // of the same host array (and OpenCV's functions refuse it as they refuse that one).
  const int sizes[3] = {static_cast<int>(out_h), static_cast<int>(out_w), c};
  cv::Mat out = c <= CV_CN_MAX ? cv::Mat(sizes[0], sizes[1], CV_8UC(c)) : cv::Mat(3, sizes, CV_8U);
  const float* src = host.data_ptr<float>();
  uint8_t* dst = out.ptr<uint8_t>();
  const size_t n = static_cast<size_t>(host.numel());
  for (size_t i = 0; i < n; ++i) {
    const float v = src[i];
    dst[i] = std::isnan(v) ? 0 : static_cast<uint8_t>(v < 0.f ? 0.f : (v > 255.f ? 255.f : v));
  }
  return out;
}

cv::Mat WarpImageWithFallback(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                              const std::string& device) {
  if (inputs.entry_error) std::rethrow_exception(inputs.entry_error);
  try {
    if (inputs.image_error) std::rethrow_exception(inputs.image_error);
    if (inputs.homography_error) std::rethrow_exception(inputs.homography_error);
    return WarpImageTensor(inputs.image, inputs.homography, out_w, out_h, device);
  } catch (const std::exception& e) {
    Log(LogLevel::kError,
        "PyTorch warping failed: " + FailureText(e) + ", falling back to OpenCV");
  }
  if (inputs.cv_error) std::rethrow_exception(inputs.cv_error);
  return WarpImage(inputs.cv_image, inputs.cv_homography, static_cast<int>(out_w),
                   static_cast<int>(out_h));
}

TensorWarpScore ScoreKeypointsWithTensorWarp(const Keypoints& template_keypoints,
                                             const Keypoints& frame_keypoints,
                                             const FrameEdges& frame_edges,
                                             std::exception_ptr frame_error,
                                             WarpInputs warp_inputs, const std::string& device) {
  try {
    size_t n_pairs = 0;
    const size_t n = std::min(template_keypoints.size(), frame_keypoints.size());
    for (size_t i = 0; i < n; ++i) n_pairs += IsMissingKeypoint(frame_keypoints[i]) ? 0 : 1;
    if (n_pairs < 4) return {Score::Float(0.0), false};
    cv::Mat homography;
    try {
      homography = FitHomography(template_keypoints, frame_keypoints);
    } catch (const ValueError&) {
      homography = cv::Mat();  // no matrix: the corner projection raises OpenCV's error
    }
    if (IsBowtie(ProjectTemplateCorners(template_keypoints, homography))) {
      return {Score::Float(0.0), false};
    }
    if (frame_error) std::rethrow_exception(frame_error);
    const int h = frame_edges.height();
    const int w = frame_edges.width();
    warp_inputs.cv_homography = homography;
    warp_inputs.homography = torch::from_blob(homography.ptr<double>(), {3, 3}, torch::kFloat64);
    warp_inputs.homography_error = nullptr;
    const cv::Mat warped = WarpImageWithFallback(warp_inputs, w, h, device);
    const TemplateMasks masks = ExtractMasksForGroundAndLines(warped);
    const cv::Mat predicted = PredictedLines(frame_edges, masks.ground);
    cv::Mat both;
    cv::bitwise_and(masks.lines, predicted, both);
    const double overlapping = cv::countNonZero(both);
    const double on_lines = cv::countNonZero(masks.lines);
    const double score = overlapping / (on_lines + 1e-8);
    return {Score::Float(std::min(1.0, std::max(0.0, score))), false};
  } catch (const InvalidMask& e) {
    Log(LogLevel::kDebug, std::string("Keypoint evaluation failed: ") + e.what());
  } catch (const ValueError& e) {
    Log(LogLevel::kDebug, std::string("Keypoint evaluation failed: ") + e.what());
  } catch (const std::exception& e) {
    Log(LogLevel::kError, "GPU evaluation failed: " + FailureText(e) + ", falling back to CPU");
    return {Score::Float(0.0), true};
  }
  return {Score::Float(0.0), false};
}

}  // namespace mivra

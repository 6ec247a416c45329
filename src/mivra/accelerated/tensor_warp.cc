#include "mivra/accelerated/tensor_warp.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <c10/core/InferenceMode.h>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/masks.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/output.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

// A row band of the output holds at least kBandMinPixels (below that the grid product takes
// another kernel than the whole output's) and about kBandPixels: its tensors stay in cache,
// it takes a few milliseconds, and Ctrl-C is asked between bands.
constexpr int64_t kBandMinPixels = 64;
constexpr int64_t kBandPixels = 65536;

// The output rows [y0, y0 + rows) of an out_w wide warp through the ops, 1 x C x rows x out_w.
torch::Tensor SampleRows(const torch::Tensor& image_batch, const torch::Tensor& h_inv,
                         int64_t y0, int64_t rows, int64_t out_w) {
  return SampleThroughInverse(image_batch, h_inv,
                              OutputPixelRows(y0, rows, out_w, image_batch.device()), rows, out_w);
}

// Clipped to 0..255, the fraction dropped; NaN (0 * NaN weights of a one-pixel axis) gives 0.
inline uint8_t ToByte(float v) {
  return std::isnan(v) ? 0 : static_cast<uint8_t>(v < 0.f ? 0.f : (v > 255.f ? 255.f : v));
}

// `sampled` (1 x C x rows x w) as bytes into the rows from y0 of `out` (rows of w x C bytes).
void PutRows(const torch::Tensor& sampled, int64_t y0, cv::Mat* out) {
  const torch::Tensor host = sampled.to(torch::kCPU).contiguous();
  const int64_t c = host.size(1);
  const int64_t plane = host.size(2) * host.size(3);
  const float* src = host.data_ptr<float>();
  uint8_t* dst = out->ptr<uint8_t>() + y0 * host.size(3) * c;
  if (c == 1) {
    for (int64_t i = 0; i < plane; ++i) dst[i] = ToByte(src[i]);
    return;
  }
  for (int64_t i = 0; i < plane; ++i) {
    for (int64_t k = 0; k < c; ++k) dst[i * c + k] = ToByte(src[k * plane + i]);
  }
}

// The output as cv2 sees the host array: h x w with c channels; a Mat holds at most
// CV_CN_MAX, more make a 3-D Mat of one channel (and OpenCV's functions refuse it as they
// refuse that one).
cv::Mat OutputMat(int64_t out_h, int64_t out_w, int64_t c) {
  const int sizes[3] = {static_cast<int>(out_h), static_cast<int>(out_w), static_cast<int>(c)};
  return c <= CV_CN_MAX ? cv::Mat(sizes[0], sizes[1], CV_8UC(static_cast<int>(c)))
                        : cv::Mat(3, sizes, CV_8U);
}

// Whether the ops give an output row the values they give it in the whole output, on a
// small template, three maps and bands of a few sizes: each value depends only on its own
// pixel's inputs, unless libtorch or the BLAS took another kernel for another shape.
// Compared bit for bit. Once per process (thread-safe).
bool BandsAgreeWithWholeOutput() {
  static const bool agree = [] {
    try {
      c10::InferenceMode inference_guard;
      CallingThreadOnly one_thread;
      const torch::Tensor ramp = torch::arange(53 * 71 * 3, torch::kFloat32).reshape({53, 71, 3});
      const torch::Tensor image = torch::remainder(ramp * 37.0f, 256.0f);
      const torch::Tensor image_batch = image.permute({2, 0, 1}).unsqueeze(0);
      // Output pixels to template pixels: a plain view, a strong perspective whose horizon
      // crosses the output, a shrinking one.
      const std::array<std::array<float, 9>, 3> maps = {{
          {0.41f, 0.03f, -2.5f, 0.01f, 0.37f, -1.25f, 0.0001f, 0.0003f, 1.0f},
          {0.8f, -0.35f, 40.0f, 0.01f, 0.45f, 12.0f, 0.0002f, -0.021f, 1.0f},
          {0.7f, 0.0f, 2.0f, 0.0f, 0.9f, 1.5f, 0.0f, 0.0f, 1.0f},
      }};
      const int64_t h = 61, w = 97;  // bands of 1, 2 and 5 rows: 97, 194, 485 pixels
      for (const auto& values : maps) {
        const torch::Tensor h_inv =
            torch::from_blob(const_cast<float*>(values.data()), {1, 3, 3}, torch::kFloat32)
                .clone();
        const torch::Tensor whole = SampleRows(image_batch, h_inv, 0, h, w).contiguous();
        for (const int64_t rows : {1, 2, 5}) {
          for (int64_t y0 = 0; y0 < h; y0 += rows) {
            const int64_t n = std::min(rows, h - y0);
            const torch::Tensor band = SampleRows(image_batch, h_inv, y0, n, w).contiguous();
            const torch::Tensor same = whole.narrow(2, y0, n).contiguous();
            if (std::memcmp(band.data_ptr<float>(), same.data_ptr<float>(),
                            static_cast<size_t>(band.numel()) * sizeof(float)) != 0) {
              return false;
            }
          }
        }
      }
      return true;
    } catch (const std::exception& e) {
      Log(LogLevel::kDebug, std::string("banded warp check failed: ") + e.what());
      return false;
    }
  }();
  return agree;
}

// The steps of the warp up to the sampling: the tensors every output pixel reads.
struct PreparedWarp {
  torch::Tensor image_batch;  // 1 x C x th x tw float32
  torch::Tensor h_inv;        // 1 x 3 x 3 float32
  torch::Tensor grid;         // the whole output's grid, when it is not sampled in bands
  int64_t channels = 1;
  bool two_d = true;          // one channel: the result is 2-D
  bool banded = false;
};

PreparedWarp PrepareWarp(const torch::Tensor& image, const torch::Tensor& homography,
                         int64_t out_w, int64_t out_h, const std::string& device_text) {
  const torch::Device device(device_text);
  torch::Tensor image_tensor = image.to(device).to(torch::kFloat32);
  const torch::Tensor h_tensor = homography.to(device).to(torch::kFloat32);
  if (image.dim() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(image.dim()) + ")");
  }
  PreparedWarp warp;
  if (image.dim() == 2) {
    image_tensor = image_tensor.unsqueeze(-1);
  } else {
    warp.channels = image.size(2);
  }
  warp.two_d = warp.channels == 1;
  // Bands on the CPU, where each pixel's values are its own (checked once); elsewhere, and
  // for an output too small to split or of a side the ops refuse, the whole output at once
  // (its grid made before the inverse, as the sequence makes it: its errors come first).
  warp.banded = device.is_cpu() && out_h > 0 && out_w > 0 && out_h <= INT_MAX &&
                out_w <= INT_MAX && out_h * out_w >= kBandMinPixels && BandsAgreeWithWholeOutput();
  if (!warp.banded) warp.grid = OutputPixelGrid(out_h, out_w, device);
  warp.h_inv = torch::inverse(h_tensor).unsqueeze(0);
  warp.image_batch = image_tensor.permute({2, 0, 1}).unsqueeze(0);
  return warp;
}

// The pixels of a prepared warp. Called from a loop's thread the ops run on it alone; from
// any other (the host's), the bands run on a pool of the process's free cores, or the whole
// output's ops on libtorch's threads.
cv::Mat SampleWarp(const PreparedWarp& warp, int64_t out_w, int64_t out_h) {
  const bool on_pool = OnLoopThread();
  if (!warp.banded) {
    std::optional<CoreShare> cores;
    if (!on_pool) cores.emplace(AvailableCores());
    OpsThreads ops_threads(cores ? static_cast<int>(cores->threads()) : 1);
    const torch::Tensor sampled =
        SampleThroughInverse(warp.image_batch, warp.h_inv, warp.grid, out_h, out_w);
    cv::Mat out = OutputMat(out_h, out_w, warp.channels);
    PutRows(sampled, 0, &out);
    return out;
  }
  cv::Mat out = OutputMat(out_h, out_w, warp.channels);
  const int64_t band_rows =
      std::max((kBandMinPixels + out_w - 1) / out_w, kBandPixels / out_w);
  // The last band takes the rows left over too: no band holds fewer than kBandMinPixels.
  const int64_t bands = std::max<int64_t>(1, out_h / band_rows);
  const auto band = [&](size_t k) {
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    const int64_t y0 = static_cast<int64_t>(k) * band_rows;
    const int64_t rows = static_cast<int64_t>(k) == bands - 1 ? out_h - y0 : band_rows;
    PutRows(SampleRows(warp.image_batch, warp.h_inv, y0, rows, out_w), y0, &out);
  };
  const size_t tasks = static_cast<size_t>(bands);
  try {
    ParallelFor(tasks, on_pool ? 1 : AvailableCores(), band);
  } catch (const std::system_error&) {
    for (size_t k = 0; k < tasks; ++k) {  // no pool: the same bands one by one
      CheckInterruption();
      band(k);
    }
  }
  return out;
}

}  // namespace

cv::Mat WarpImageTensor(const torch::Tensor& image, const torch::Tensor& homography,
                        int64_t out_w, int64_t out_h, const std::string& device_text) {
  c10::InferenceMode inference_guard;
  PreparedWarp warp;
  {
    CallingThreadOnly one_thread;  // template-sized conversions
    warp = PrepareWarp(image, homography, out_w, out_h, device_text);
  }
  return SampleWarp(warp, out_w, out_h);
}

cv::Mat WarpImageWithFallback(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                              const std::string& device, const LayoutCheck& check_layout) {
  if (inputs.entry_error) std::rethrow_exception(inputs.entry_error);
  std::optional<PreparedWarp> warp;
  try {
    if (inputs.image_error) std::rethrow_exception(inputs.image_error);
    if (inputs.homography_error) std::rethrow_exception(inputs.homography_error);
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    warp = PrepareWarp(inputs.image, inputs.homography, out_w, out_h, device);
  } catch (const std::exception& e) {
    Log(LogLevel::kError,
        "PyTorch warping failed: " + FailureText(e) + ", falling back to OpenCV");
  }
  if (warp) {
    if (check_layout) {
      // The result's type and dimensions with sides of at most 1 (0 stays 0).
      const cv::Mat whole = OutputMat(std::min<int64_t>(out_h, 1), std::min<int64_t>(out_w, 1),
                                      warp->channels);
      check_layout(whole);
    }
    try {
      c10::InferenceMode inference_guard;
      return SampleWarp(*warp, out_w, out_h);
    } catch (const std::exception& e) {
      Log(LogLevel::kError,
          "PyTorch warping failed: " + FailureText(e) + ", falling back to OpenCV");
    }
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
    // The masks begin with the grey conversion, which refuses a warped template of another
    // channel count than 3 or 4 from its type alone: such a template (given channels first,
    // say, hundreds of "channels") is refused before its pixels are sampled.
    const cv::Mat warped = WarpImageWithFallback(
        warp_inputs, w, h, device, [](const cv::Mat& layout) { ExtractMasksNoValidation(layout); });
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

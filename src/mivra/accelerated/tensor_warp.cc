#include "mivra/accelerated/tensor_warp.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <c10/core/InferenceMode.h>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/imaging/scratch.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/kept_value.h"
#include "mivra/util/output.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/process_wide.h"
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
// Compared bit for bit. Once per process (kept_value.h).
bool BandsAgreeWithWholeOutput() {
  static std::atomic<KeptValue<bool>*> made{nullptr};
  return MadeOnce(made, [] { return new KeptValue<bool>; }).Once([] {
    NoHostCode barred;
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
      LogLater(LogLevel::kDebug, std::string("banded warp check failed: ") + e.what());
      return false;
    }
  });
}

// The steps of the warp up to the sampling: the tensors every output pixel reads.
struct PreparedWarp {
  torch::Tensor image_batch;  // 1 x C x th x tw float32
  torch::Tensor h_inv;        // 1 x 3 x 3 float32
  torch::Tensor grid;         // the whole output's grid, when it is not sampled in bands
  int64_t channels = 1;       // one: the result is 2-D
  bool banded = false;
};

// Runs task(k) for k in [0, tasks): called from a loop's thread on it alone, from any other
// (the host's) on a pool of the process's free cores; Ctrl-C between tasks.
void OnFreeCores(size_t tasks, const std::function<void(size_t)>& task) {
  ParallelForOrInTurn(tasks, OnLoopThread() ? 1 : AvailableCores(), task);
}

// Elements of the image converted to float32 in one task: a few milliseconds.
constexpr int64_t kConvertElements = int64_t{1} << 20;

// The image as float32 on `device`. On the CPU a large image is converted in blocks of rows
// on the free cores, Ctrl-C between blocks (a 7680 x 4320 colour image takes a third of a
// second on one thread): each element's value is the one conversion's, whatever the blocks.
torch::Tensor ImageAsFloat(const torch::Tensor& image, const torch::Device& device) {
  const torch::Tensor source = image.to(device);
  if (!device.is_cpu() || source.scalar_type() == torch::kFloat32 || source.dim() == 0 ||
      source.numel() <= kConvertElements) {
    return source.to(torch::kFloat32);
  }
  torch::Tensor converted = torch::empty(source.sizes(), source.options().dtype(torch::kFloat32));
  const int64_t rows = source.size(0);
  const int64_t block_rows = std::max<int64_t>(1, kConvertElements / (source.numel() / rows));
  const int64_t blocks = (rows + block_rows - 1) / block_rows;
  OnFreeCores(static_cast<size_t>(blocks), [&](size_t k) {
    CheckInterruption();
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    const int64_t y0 = static_cast<int64_t>(k) * block_rows;
    const int64_t n = std::min(block_rows, rows - y0);
    converted.narrow(0, y0, n).copy_(source.narrow(0, y0, n));
  });
  return converted;
}

PreparedWarp PrepareWarp(const torch::Tensor& image, const torch::Tensor& homography,
                         int64_t out_w, int64_t out_h, const std::string& device_text) {
  const torch::Device device(device_text);
  torch::Tensor image_tensor = ImageAsFloat(image, device);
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

// The rows [y0, y0 + rows) of an output's band, as 1 x C x rows x w float32 samples.
using BandSink = std::function<void(const torch::Tensor& sampled, int64_t y0, int64_t rows)>;

// The bands of a prepared banded warp, each handed to `sink` on the thread that sampled it.
// Called from a loop's thread they run on it alone; from any other (the host's), on a pool
// of the process's free cores, `alongside` (when given) as one more task.
void SampleBands(const PreparedWarp& warp, int64_t out_w, int64_t out_h, const BandSink& sink,
                 const std::function<void()>& alongside = {}) {
  const int64_t band_rows =
      std::max((kBandMinPixels + out_w - 1) / out_w, kBandPixels / out_w);
  // The last band takes the rows left over too: no band holds fewer than kBandMinPixels.
  const int64_t bands = std::max<int64_t>(1, out_h / band_rows);
  const auto task = [&](size_t k) {
    if (static_cast<int64_t>(k) == bands) {
      alongside();
      return;
    }
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    const int64_t y0 = static_cast<int64_t>(k) * band_rows;
    const int64_t rows = static_cast<int64_t>(k) == bands - 1 ? out_h - y0 : band_rows;
    sink(SampleRows(warp.image_batch, warp.h_inv, y0, rows, out_w), y0, rows);
  };
  OnFreeCores(static_cast<size_t>(bands) + (alongside ? 1 : 0), task);
}

// The whole output of a warp that is not banded through the ops at once: from a loop's
// thread on it alone, from any other on libtorch's threads over the free cores.
torch::Tensor SampleWhole(const PreparedWarp& warp, int64_t out_w, int64_t out_h) {
  std::optional<CoreShare> cores;
  if (!OnLoopThread()) cores.emplace(AvailableCores());
  OpsThreads ops_threads(cores ? static_cast<int>(cores->threads()) : 1);
  return SampleThroughInverse(warp.image_batch, warp.h_inv, warp.grid, out_h, out_w);
}

// The pixels of a prepared warp.
cv::Mat SampleWarp(const PreparedWarp& warp, int64_t out_w, int64_t out_h) {
  cv::Mat out = OutputMat(out_h, out_w, warp.channels);
  if (!warp.banded) {
    PutRows(SampleWhole(warp, out_w, out_h), 0, &out);
    return out;
  }
  SampleBands(warp, out_w, out_h, [&](const torch::Tensor& sampled, int64_t y0, int64_t) {
    PutRows(sampled, y0, &out);
  });
  return out;
}

// The masks of a banded warp: each band's bytes, grey and two thresholds on the band's own
// thread (per-pixel steps: a band's rows get the whole image's values), into the whole
// frame's masks; no frame-sized warped or grey image. Throws what the sampling throws; an
// error of the grey steps goes to `grey_error`.
TemplateMasks BandedMasks(const PreparedWarp& warp, int64_t out_w, int64_t out_h,
                          const std::function<void()>& alongside, std::exception_ptr* grey_error) {
  TemplateMasks masks;
  masks.ground.create(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC1);
  masks.lines.create(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC1);
  std::mutex mutex;
  SampleBands(
      warp, out_w, out_h,
      [&](const torch::Tensor& sampled, int64_t y0, int64_t rows) {
        // 3 or 4 channels (the layout the grey conversion takes), reused from band to band.
        struct WarpedBand {};
        struct GreyBand {};
        cv::Mat& band = ThreadScratchValue<cv::Mat, WarpedBand>();
        cv::Mat& grey = ThreadScratchValue<cv::Mat, GreyBand>();
        band.create(static_cast<int>(rows), static_cast<int>(out_w),
                    CV_8UC(static_cast<int>(warp.channels)));
        PutRows(sampled, 0, &band);
        try {
          const cv::Range range(static_cast<int>(y0), static_cast<int>(y0 + rows));
          TemplateMasks rows_masks{masks.ground.rowRange(range), masks.lines.rowRange(range)};
          cv::cvtColor(band, grey, cv::COLOR_BGR2GRAY);
          MasksFromGrey(grey, &rows_masks);  // into the views: same size and type
        } catch (const std::exception&) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!*grey_error) *grey_error = std::current_exception();
        }
      },
      alongside);
  return masks;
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

namespace {

void LogTensorFailure(const std::exception& e) {
  Log(LogLevel::kError, "PyTorch warping failed: " + FailureText(e) + ", falling back to OpenCV");
}

// The tensor path prepared, or the error record and nothing.
std::optional<PreparedWarp> PrepareOrLog(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                                         const std::string& device) {
  try {
    if (inputs.image_error) std::rethrow_exception(inputs.image_error);
    if (inputs.homography_error) std::rethrow_exception(inputs.homography_error);
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    return PrepareWarp(inputs.image, inputs.homography, out_w, out_h, device);
  } catch (const std::exception& e) {
    LogTensorFailure(e);
  }
  return std::nullopt;
}

// Called with an image of the tensor path's result type and dimensions, every side at most
// 1 (0 stays 0), before any pixel is sampled; what it throws leaves the warp as it is.
using LayoutCheck = std::function<void(const cv::Mat& layout)>;

// `check_layout`, when given, on the prepared result's layout.
void CheckLayout(const PreparedWarp& warp, int64_t out_w, int64_t out_h,
                 const LayoutCheck& check_layout) {
  if (!check_layout) return;
  check_layout(OutputMat(std::min<int64_t>(out_h, 1), std::min<int64_t>(out_w, 1), warp.channels));
}

cv::Mat OpenCvFallback(const WarpInputs& inputs, int64_t out_w, int64_t out_h) {
  if (inputs.cv_error) std::rethrow_exception(inputs.cv_error);
  return WarpImage(inputs.cv_image, inputs.cv_homography, static_cast<int>(out_w),
                   static_cast<int>(out_h));
}

// The tensor path's result from `warp` (its layout checked first), or, when it was not
// prepared or its sampling fails (the error record), OpenCV's warp.
cv::Mat SampledOrOpenCv(const std::optional<PreparedWarp>& warp, const WarpInputs& inputs,
                        int64_t out_w, int64_t out_h, const LayoutCheck& check_layout) {
  if (warp) {
    CheckLayout(*warp, out_w, out_h, check_layout);
    try {
      c10::InferenceMode inference_guard;
      return SampleWarp(*warp, out_w, out_h);
    } catch (const std::exception& e) {
      LogTensorFailure(e);
    }
  }
  return OpenCvFallback(inputs, out_w, out_h);
}

// The grey conversion refuses any other channel count than 3 or 4 from the image's type
// alone: such a template (given channels first, say, hundreds of "channels") is refused
// before its pixels are sampled.
void RefusedByTheGrey(const cv::Mat& layout) { ExtractMasksNoValidation(layout); }

// ExtractMasksNoValidation of warp_image_pytorch's result: the warp's records and fallback,
// then the grey and its thresholds; banded on the CPU with the grey steps in the bands,
// `alongside` beside them on the pool (else run first).
TemplateMasks WarpedTemplateMasks(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                                  const std::string& device,
                                  const std::function<void()>& alongside) {
  if (inputs.entry_error) std::rethrow_exception(inputs.entry_error);
  const std::optional<PreparedWarp> warp = PrepareOrLog(inputs, out_w, out_h, device);
  if (warp && warp->banded) {
    CheckLayout(*warp, out_w, out_h, RefusedByTheGrey);
    std::exception_ptr grey_error;
    try {
      c10::InferenceMode inference_guard;
      TemplateMasks masks = BandedMasks(*warp, out_w, out_h, alongside, &grey_error);
      if (grey_error) std::rethrow_exception(grey_error);
      return masks;
    } catch (const std::exception& e) {
      if (grey_error) throw;  // the warp itself succeeded
      LogTensorFailure(e);
    }
    return ExtractMasksNoValidation(OpenCvFallback(inputs, out_w, out_h));
  }
  alongside();
  return ExtractMasksNoValidation(SampledOrOpenCv(warp, inputs, out_w, out_h, RefusedByTheGrey));
}

}  // namespace

cv::Mat WarpImageWithFallback(const WarpInputs& inputs, int64_t out_w, int64_t out_h,
                              const std::string& device) {
  if (inputs.entry_error) std::rethrow_exception(inputs.entry_error);
  return SampledOrOpenCv(PrepareOrLog(inputs, out_w, out_h, device), inputs, out_w, out_h, {});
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
    // The frame's edges (its own work, whose error PredictedLines raises again) beside the
    // warp's bands.
    const auto edges_alongside = [&frame_edges] {
      try {
        frame_edges.Edges();
      } catch (const std::exception&) {
      }
    };
    const TemplateMasks masks = WarpedTemplateMasks(warp_inputs, w, h, device, edges_alongside);
    cv::Rect ground_box, lines_box;
    long long lines_count = 0;
    ValidateTemplateMasks(masks, &ground_box, &lines_box, &lines_count);
    // The predicted lines as bits in the box outside which they are 0, counted against the
    // lines in their box: the counts of the whole masks' bitwise and.
    const cv::Rect box = PredictedLinesBox(frame_edges, ground_box);
    BitImage predicted;
    PredictedLineBitsInBox(frame_edges, masks.ground, box, &predicted);
    const cv::Rect common = lines_box & box;
    const double overlapping =
        common.empty() ? 0.0
                       : static_cast<double>(CountOverlapBits(masks.lines(lines_box), lines_box,
                                                              predicted, common));
    const double on_lines = static_cast<double>(lines_count);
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

/*
 * Moves images between OpenCV and libtorch and computes template warps with their grey masks. A
 * warp multiplies a 3-row pixel grid by inverse maps, divides by the third coordinate, normalises
 * and samples bilinearly; the clamp, the grey and the two thresholds follow. GreyBitsAtPixels
 * takes the same path for a list of gathered pixels, keeping the matrix product and the sampling
 * as ops and running the rest as plain float loops. A change to a constant or to the order of
 * arithmetic in one path has to be made in the other, or their masks can differ at the thresholds.
 */
#include "mivra/accelerated/tensor_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <torch/nn/functional/vision.h>
#include <torch/torch.h>

#include "mivra/imaging/scratch.h"
#include "mivra/accelerated/batch_steps.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"

namespace mivra {

namespace {

// The tensor warp's constants, as its ops take them (host doubles, made float32 by the op).
constexpr double kDepthEps = 1e-8;  // added to the homogeneous coordinate
constexpr double kRed = 0.299, kGreen = 0.587, kBlue = 0.114;  // grey of c0, c1, c2

}  // namespace

// A c10::Error's what() can carry a C++ backtrace, so its shorter text is taken to keep log
// records readable.
std::string FailureText(const std::exception& e) {
  if (const auto* torch_error = dynamic_cast<const c10::Error*>(&e)) {
    return torch_error->what_without_backtrace();
  }
  return e.what();
}

torch::Tensor TensorFromMat(const cv::Mat& image) {
  torch::ScalarType type;
  switch (image.depth()) {
    case CV_8U: type = torch::kUInt8; break;
    case CV_8S: type = torch::kInt8; break;
    case CV_16S: type = torch::kInt16; break;
    case CV_32S: type = torch::kInt32; break;
    case CV_32F: type = torch::kFloat32; break;
    case CV_64F: type = torch::kFloat64; break;
    case CV_16F: type = torch::kFloat16; break;
    default: throw TypeError("can't convert image of this element type to a tensor");
  }
  const int64_t esz = static_cast<int64_t>(image.elemSize1());
  std::vector<int64_t> sizes = {image.rows, image.cols};
  // Strides count elements while Mat steps count bytes, hence the division. A 640-wide 3-channel
  // CV_16S image without padding has step 3840 and esz 2, giving strides 1920, 3 and 1. Using
  // step[0] rather than the width keeps padded rows and sub-image views right.
  std::vector<int64_t> strides = {static_cast<int64_t>(image.step[0]) / esz,
                                  static_cast<int64_t>(image.channels())};
  if (image.channels() > 1) {
    sizes.push_back(image.channels());
    strides.push_back(1);
  }
  // from_blob neither copies nor owns the pixels, so writes through either object show in the
  // other.
  return torch::from_blob(image.data, sizes, strides, torch::TensorOptions().dtype(type));
}

cv::Mat MaskFromBoolTensor(const torch::Tensor& mask) {
  // contiguous() packs the rows without gaps, which the single memcpy below relies on; the new Mat
  // is gapless too.
  const torch::Tensor bytes = mask.to(torch::kCPU).to(torch::kUInt8).contiguous();
  cv::Mat out(static_cast<int>(bytes.size(0)), static_cast<int>(bytes.size(1)), CV_8UC1);
  if (out.total() > 0) std::memcpy(out.data, bytes.data_ptr(), out.total());  // empty: no data
  return out;
}

torch::Tensor OutputPixelGrid(int64_t h, int64_t w, const torch::Device& device) {
  return OutputPixelRows(0, h, w, device);
}

torch::Tensor OutputPixelRows(int64_t y0, int64_t rows, int64_t w, const torch::Device& device) {
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat32).device(device);
  const torch::Tensor ys = torch::arange(y0, y0 + rows, f32);
  const torch::Tensor xs = torch::arange(w, f32);
  // With "ij", mesh[0] holds the row numbers and mesh[1] the column numbers, so x is taken from
  // mesh[1]. For y0 = 2, rows = 1, w = 3 the columns are (0,2,1), (1,2,1), (2,2,1).
  const std::vector<torch::Tensor> mesh = torch::meshgrid({ys, xs}, "ij");
  const torch::Tensor ones = torch::ones_like(mesh[1]);
  return torch::stack({mesh[1].flatten(), mesh[0].flatten(), ones.flatten()}, 0);
}

torch::Tensor SampleThroughInverse(const torch::Tensor& source_batch, const torch::Tensor& h_inv,
                                   const torch::Tensor& grid, int64_t h, int64_t w) {
  const int64_t n = h_inv.size(0);
  const int64_t t_h = source_batch.size(2);
  const int64_t t_w = source_batch.size(3);
  // Over a whole frame each op takes a good part of a second: Ctrl-C is asked between them.
  CheckInterruption();
  // expand repeats the one grid for all n maps without copying it; the product is n x 3 x (h * w).
  torch::Tensor src = torch::bmm(h_inv, grid.unsqueeze(0).expand({n, -1, -1}));
  CheckInterruption();
  // The offset keeps an exact zero from being a divisor; in float32 it vanishes next to values
  // near 1.
  torch::Tensor sz = src.select(1, 2) + kDepthEps;
  torch::Tensor src_x = (src.select(1, 0) / sz).reshape({n, h, w});
  torch::Tensor src_y = (src.select(1, 1) / sz).reshape({n, h, w});
  // Each intermediate is as large as the output times n, so it is released as soon as it is used
  // to hold peak memory down.
  src.reset();
  sz.reset();
  // The host divides a float tensor by the host int (t_w - 1): the same scalar type here.
  torch::Tensor x_norm = 2.0 * src_x / (t_w - 1) - 1.0;
  src_x.reset();
  // Maps pixel centres 0 to t_h - 1 onto -1 to 1, as align_corners(true) expects: with t_h = 101,
  // y = 50 becomes 0 and y = 100 becomes 1.
  torch::Tensor y_norm = 2.0 * src_y / (t_h - 1) - 1.0;
  src_y.reset();
  // grid_sample reads the last dimension as (x, y), not (row, column).
  torch::Tensor sampling_grid = torch::stack({x_norm, y_norm}, -1);
  x_norm.reset();
  y_norm.reset();
  CheckInterruption();
  namespace F = torch::nn::functional;
  return F::grid_sample(source_batch, sampling_grid,
                        F::GridSampleFuncOptions()
                            .mode(torch::kBilinear)
                            .padding_mode(torch::kZeros)
                            .align_corners(true));
}

GreyMasks MasksOfWarpedBatch(const torch::Tensor& warped, bool channel_of_equal_three) {
  torch::Tensor grey;
  if (channel_of_equal_three) {
    // The sum is not shortened to `warped`: rounding of the three float32 products can shift the
    // last bit, which matters at a threshold.
    grey = kRed * warped + kGreen * warped + kBlue * warped;
  } else if (warped.dim() == 4) {
    grey = kRed * warped.select(3, 0) + kGreen * warped.select(3, 1) + kBlue * warped.select(3, 2);
  } else {
    grey = warped;
  }
  // Both comparisons are strict, so a grey of exactly 10 is in neither mask, and every lines pixel
  // is also a ground pixel.
  return {grey > 10.0, grey > 200.0};
}

GreyMasks SampledGreyMasks(const torch::Tensor& source_batch, const torch::Tensor& h_inv,
                           const torch::Tensor& grid, int64_t h, int64_t w,
                           bool channel_of_equal_three) {
  torch::Tensor warped = SampleThroughInverse(source_batch, h_inv, grid, h, w).permute({0, 2, 3, 1});
  // Dropping the single channel leaves three dimensions, which MasksOfWarpedBatch takes as already
  // grey; with four it would select channels 1 and 2.
  if (source_batch.size(1) == 1) warped = warped.squeeze(-1);
  CheckInterruption();
  warped = torch::clamp(warped, 0.0, 255.0);
  CheckInterruption();
  return MasksOfWarpedBatch(warped, channel_of_equal_three);
}

bool GreyBitsAtPixels(const torch::Tensor& source, const torch::Tensor& h_inv,
                      const torch::Tensor& grid, bool channel_of_equal_three,
                      std::vector<uint8_t>* bits) {
  // The raw pointer arithmetic below assumes these shapes and CPU memory, so anything else is
  // turned away before `bits` is touched.
  if (source.dim() != 4 || source.size(0) != 1 ||
      (source.size(1) != 1 && source.size(1) != 3 && source.size(1) != 4) ||
      source.scalar_type() != torch::kFloat32 || !source.device().is_cpu() ||
      h_inv.dim() != 3 || h_inv.size(0) != 1 || !h_inv.device().is_cpu() || grid.dim() != 2 ||
      grid.size(0) != 3 || !grid.device().is_cpu()) {
    return false;
  }
  const int64_t m = grid.size(1);
  const int64_t t_h = source.size(2);
  const int64_t t_w = source.size(3);
  // The product as SampleThroughInverse takes it.
  const torch::Tensor src = torch::bmm(h_inv, grid.unsqueeze(0).expand({1, -1, -1})).contiguous();
  // The contiguous 1 x 3 x m product is three runs of m floats: x, then y, then the third
  // coordinate.
  const float* sx = src.data_ptr<float>();
  const float* sy = sx + m;
  const float* sz = sy + m;
  // The ops turn each host scalar into the tensor's float32 before the operation.
  const float eps = static_cast<float>(kDepthEps);
  const float x_span = static_cast<float>(t_w - 1), y_span = static_cast<float>(t_h - 1);
  struct SourcePositions {};
  std::vector<float>& positions = ThreadScratchValue<std::vector<float>, SourcePositions>();
  // Holds interleaved x, y pairs. The sampling grid borrows this memory, so the vector must not be
  // resized until grid_sample has returned.
  positions.resize(static_cast<size_t>(2 * m));
  for (int64_t i = 0; i < m; ++i) {
    const float z = sz[i] + eps;
    const float x = sx[i] / z, y = sy[i] / z;
    positions[static_cast<size_t>(2 * i)] = 2.0f * x / x_span - 1.0f;
    positions[static_cast<size_t>(2 * i + 1)] = 2.0f * y / y_span - 1.0f;
  }
  const torch::Tensor sampling_grid =
      torch::from_blob(positions.data(), {1, 1, m, 2}, torch::kFloat32);
  namespace F = torch::nn::functional;
  const torch::Tensor sampled = F::grid_sample(source, sampling_grid,
                                               F::GridSampleFuncOptions()
                                                   .mode(torch::kBilinear)
                                                   .padding_mode(torch::kZeros)
                                                   .align_corners(true))
                                    .contiguous();
  // 1 x C x 1 x m: channel k of pixel i at k * m + i.
  const float* values = sampled.data_ptr<float>();
  // A fourth channel is sampled but not read, neither for the grey nor for the NaN test.
  const bool colour = source.size(1) > 1;
  const float r = static_cast<float>(kRed), g = static_cast<float>(kGreen);
  const float b = static_cast<float>(kBlue);
  const auto clamped = [](float v) { return std::min(std::max(v, 0.0f), 255.0f); };
  bits->resize(static_cast<size_t>(m));
  // Bit 1 is never set without bit 0. Channels (250, 0, 0) give a grey near 74.75 and the value 1;
  // three channels of 250 give about 250 and the value 3.
  for (int64_t i = 0; i < m; ++i) {
    float grey;
    if (colour) {
      const float v0 = values[i], v1 = values[m + i], v2 = values[2 * m + i];
      if (std::isnan(v0) || std::isnan(v1) || std::isnan(v2)) return false;
      grey = r * clamped(v0) + g * clamped(v1) + b * clamped(v2);
    } else {
      const float v = values[i];
      if (std::isnan(v)) return false;
      const float c = clamped(v);
      grey = channel_of_equal_three ? r * c + g * c + b * c : c;
    }
    (*bits)[static_cast<size_t>(i)] =
        static_cast<uint8_t>((grey > 10.0f ? 1 : 0) | (grey > 200.0f ? 2 : 0));
  }
  return true;
}

}  // namespace mivra

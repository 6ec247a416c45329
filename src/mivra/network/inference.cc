#include "mivra/network/inference.h"

#include <c10/core/InferenceMode.h>
#include <torch/nn/functional/pooling.h>
#include <torch/torch.h>

#include <algorithm>
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "mivra/network/banded.h"
#include "mivra/network/hrnet.h"
#include "mivra/network/pass_memory.h"
#include "mivra/network/torch_fork.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

torch::Tensor PreprocessFrames(const std::vector<cv::Mat>& frames) {
  if (frames.empty()) throw ValueError("need at least one array to stack");
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].depth() != CV_8U || frames[i].dims != 2) {
      throw ValueError("frame " + std::to_string(i) +
                       " is not an 8-bit image of height x width x channels");
    }
  }
  // The frames' own pixel order is kept: (n, 3, 540, 960) over channels-last memory, as the
  // stack of transposed frames is. The network's convolutions pick their algorithm (and so
  // their last float bits and their speed) by this layout.
  const int64_t frame_size = static_cast<int64_t>(kInputWidth) * kInputHeight * 3;
  torch::Tensor batch = torch::empty(
      {static_cast<int64_t>(frames.size()), 3, kInputHeight, kInputWidth},
      torch::TensorOptions().dtype(torch::kFloat32).memory_format(torch::MemoryFormat::ChannelsLast));
  float* out = batch.data_ptr<float>();
  // Each frame writes only its own pixels.
  // On the calling thread, frame by frame, where no thread can start: a host at its thread
  // limit gets the same batch.
  const size_t workers = std::min<size_t>(frames.size(), ProcessorCount());
  ParallelForOrInTurn(frames.size(), workers, [&](size_t i) {
    cv::Mat rgb, resized;
    cv::cvtColor(frames[i], rgb, cv::COLOR_BGR2RGB);
    cv::resize(rgb, resized, cv::Size(kInputWidth, kInputHeight));
    float* pixels = out + static_cast<int64_t>(i) * frame_size;
    for (int r = 0; r < kInputHeight; ++r) {
      const uint8_t* row = resized.ptr<uint8_t>(r);
      float* dst = pixels + static_cast<int64_t>(r) * kInputWidth * 3;
      for (int k = 0; k < kInputWidth * 3; ++k) dst[k] = static_cast<float>(row[k]) / 255.0f;
    }
  });
  return batch;
}

torch::Tensor ExtractPeaks(const torch::Tensor& heatmap, int64_t scale, int64_t max_keypoints) {
  if (heatmap.dim() < 4) {
    throw ValueError("not enough values to unpack (expected 4, got " +
                     std::to_string(heatmap.dim()) + ")");
  }
  if (heatmap.dim() > 4) throw ValueError("too many values to unpack (expected 4)");
  const int64_t batch_size = heatmap.size(0);
  const int64_t n_channels = heatmap.size(1);
  const int64_t width = heatmap.size(3);
  namespace F = torch::nn::functional;
  torch::Tensor pooled = F::max_pool2d(heatmap, F::MaxPool2dFuncOptions(3).stride(1).padding(1));
  torch::Tensor masked = heatmap * (pooled == heatmap);
  torch::Tensor flat = masked.view({batch_size, n_channels, -1});
  torch::Tensor scores, indices;
  std::tie(scores, indices) = flat.topk(max_keypoints, -1, /*largest=*/true, /*sorted=*/false);
  torch::Tensor y = indices.div(width, "floor") * scale;
  torch::Tensor x = indices.remainder(width) * scale;
  return torch::stack({x.to(torch::kFloat32), y.to(torch::kFloat32), scores}, -1);
}

namespace {

template <typename T>
std::vector<ChannelPeaks> Decode(const torch::Tensor& cpu, T threshold, double width,
                                 double height, int64_t batch_size) {
  const int64_t frames = cpu.size(0);
  const int64_t channels = cpu.size(1);
  std::vector<ChannelPeaks> result;
  auto a = cpu.accessor<T, 4>();
  for (int64_t b = 0; b < batch_size; ++b) {
    if (b >= frames) {
      throw IndexError("index " + std::to_string(b) + " is out of bounds for axis 0 with size " +
                       std::to_string(frames));
    }
    ChannelPeaks peaks;
    for (int64_t c = 0; c < channels; ++c) {
      const T score = a[b][c][0][2];
      if (!(score > threshold)) continue;
      if (width == 0.0 || height == 0.0) throw ZeroDivisionError("float division by zero");
      peaks.push_back({c + 1, static_cast<double>(a[b][c][0][0]) / width,
                       static_cast<double>(a[b][c][0][1]) / height, static_cast<double>(score)});
    }
    result.push_back(std::move(peaks));
  }
  return result;
}

}  // namespace

std::vector<ChannelPeaks> DecodePeaks(const torch::Tensor& kp_coords, double threshold,
                                      double width, double height, int64_t batch_size) {
  if (kp_coords.requires_grad()) {
    throw RuntimeError(
        "Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() "
        "instead.");
  }
  if (kp_coords.dim() != 4 || kp_coords.size(3) < 3 || kp_coords.size(2) < 1) {
    throw ValueError("the peak tensor must have the shape (frames, channels, peaks, 3)");
  }
  // One device-to-host copy per chunk.
  torch::Tensor cpu = kp_coords.to(torch::kCPU).contiguous();
  if (cpu.scalar_type() == torch::kFloat64) {
    return Decode<double>(cpu, threshold, width, height, batch_size);
  }
  // The array library compares a float32 array with a host float in float32.
  return Decode<float>(cpu.to(torch::kFloat32), static_cast<float>(threshold), width, height,
                       batch_size);
}

std::vector<ChannelPeaks> DecodeHeatmaps(const torch::Tensor& heatmaps, double threshold,
                                         int64_t frames) {
  const int64_t kept = std::max<int64_t>(heatmaps.size(1) - 1, 0);
  // Each map's peak is its own: in a banded pass, groups of maps on the loops.
  torch::Tensor peaks = MapChannels("peaks", {}, heatmaps.narrow(1, 0, kept), [](const auto& maps) {
    return ExtractPeaks(maps, kPeakScale, 1);
  });
  return DecodePeaks(peaks, threshold, kInputWidth, kInputHeight, frames);
}

const std::array<std::pair<int, int>, 32>& KeypointMap() {
  static const std::array<std::pair<int, int>, 32> kMap = {{
      {1, 1},   {2, 14},  {3, 25},  {4, 2},   {5, 10},  {6, 18},  {7, 26},  {8, 3},
      {9, 7},   {10, 23}, {11, 27}, {20, 4},  {21, 8},  {22, 24}, {23, 28}, {24, 5},
      {25, 13}, {26, 21}, {27, 29}, {28, 6},  {29, 17}, {30, 30}, {31, 11}, {32, 15},
      {33, 19}, {34, 12}, {35, 16}, {36, 20}, {45, 9},  {50, 31}, {52, 32}, {57, 22},
  }};
  return kMap;
}

std::optional<int> MapChannel(int64_t channel) {
  for (const auto& [from, to] : KeypointMap()) {
    if (from == channel) return to;
  }
  return std::nullopt;
}

std::vector<ChannelPeaks> InferenceBatch(const std::vector<cv::Mat>& frames,
                                         HighResolutionNet& net, double threshold,
                                         int64_t batch_size) {
  if (batch_size <= 0) throw ValueError("range() arg 3 must not be zero");
  EnterTorchWork();
  const auto params = net.parameters();
  if (params.empty()) throw RuntimeError("the network has no parameters to take a device from");
  const torch::Device device = params.front().device();
  std::vector<ChannelPeaks> results;
  const int64_t n = static_cast<int64_t>(frames.size());
  PassMemoryScope pass_memory;
  // On the CPU the pass runs in bands on the module's pools, libtorch on one thread.
  std::optional<BandedPass> bands;
  if (device.is_cpu()) bands.emplace();
  // Inference mode rather than only no-grad: no tensor of the pass reaches the host (the
  // result is decoded peaks), and the network's own state changes as under no-grad (batch
  // norm in training mode still updates its running statistics in place).
  c10::InferenceMode inference;
  for (int64_t i = 0; i < n; i += batch_size) {
    CheckInterruption();
    const int64_t current = std::min(batch_size, n - i);
    std::vector<cv::Mat> chunk(frames.begin() + i, frames.begin() + i + current);
    torch::Tensor heatmaps = net.forward(PreprocessFrames(chunk).to(device));
    for (auto& r : DecodeHeatmaps(heatmaps, threshold, current)) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace mivra

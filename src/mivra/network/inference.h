// Inference road of the keypoint network: frames -> input tensor -> heatmaps -> one peak per
// channel -> per-frame channel entries -> pitch keypoint numbers.
#pragma once

#include <torch/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

class HighResolutionNet;

// Network input size: every frame is stretched whole to it.
inline constexpr int kInputWidth = 960;
inline constexpr int kInputHeight = 540;
// Heatmap pixel -> input pixel.
inline constexpr int64_t kPeakScale = 2;

// Frames (8-bit BGR, any sizes, at least one) -> (n, 3, 540, 960) float32 RGB in [0, 1] on
// the CPU, in channels-last memory: BGR->RGB, bilinear resize of the 8-bit image, then /255
// in float32. Throws
// ValueError for an empty list and cv::Exception for a frame OpenCV refuses.
torch::Tensor PreprocessFrames(const std::vector<cv::Mat>& frames);

// The strongest local maxima of every map of a (B, C, H, W) heatmap: (B, C, max_keypoints,
// 3) holding (column * scale, row * scale, score). A local maximum is a pixel equal to the
// 3x3 max pool around it. Throws ValueError when the heatmap is not 4-D. Both host peak
// functions use it: their step sequences differ, their results do not.
torch::Tensor ExtractPeaks(const torch::Tensor& heatmap, int64_t scale, int64_t max_keypoints);

// One channel that passed the threshold, with the first peak's position divided by the
// width and height arguments and its score widened from float32.
struct ChannelPeak {
  int64_t channel;  // 1-based heatmap channel number
  double x;
  double y;
  double p;
};
using ChannelPeaks = std::vector<ChannelPeak>;

// Decodes the first `batch_size` frames of a (B, C, K, 3) peak tensor: channels whose first
// peak's score is strictly greater than `threshold` (compared in the tensor's precision: a
// float32 tensor against the threshold rounded to float32), in ascending channel order.
// batch_size <= 0 decodes nothing. Throws IndexError when batch_size exceeds B,
// ZeroDivisionError for a zero width or height once a channel passes, RuntimeError for a
// tensor that tracks gradients.
std::vector<ChannelPeaks> DecodePeaks(const torch::Tensor& kp_coords, double threshold,
                                      double width, double height, int64_t batch_size);

// The network's (n, C, H, W) heatmaps of `frames` frames -> one entry per frame: the peak
// of every map but the last (scale 2), decoded against `threshold` with width 960 and
// height 540 (DecodePeaks).
std::vector<ChannelPeaks> DecodeHeatmaps(const torch::Tensor& heatmaps, double threshold,
                                         int64_t frames);

// Heatmap channel number -> pitch keypoint number, in channel order (32 entries).
const std::array<std::pair<int, int>, 32>& KeypointMap();
// The pitch keypoint number of a channel, if it has one.
std::optional<int> MapChannel(int64_t channel);

// The whole network stage of the road: frames in chunks of at most `batch_size` through
// the network (on the device of its first parameter, in inference mode), peaks of all maps
// but the last, decoded against `threshold` with width 960 and height 540. One entry per
// frame. The call's large tensors reuse each other's memory (PassMemoryScope, released when
// the call ends, also when it throws).
// Throws ValueError "range() arg 3 must not be zero" for batch_size <= 0, and Interrupted
// (util/interruption.h) when the host stops the call: the network checks between layers.
std::vector<ChannelPeaks> InferenceBatch(const std::vector<cv::Mat>& frames,
                                         HighResolutionNet& net, double threshold,
                                         int64_t batch_size);

}  // namespace mivra

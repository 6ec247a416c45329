// The tensor steps the accelerated scorers share. Includes libtorch: only the .cc files of
// this folder include it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/types.h>

#include "mivra/network/torch_fork.h"  // OpsThreads, CallingThreadOnly

namespace mivra {

// An image as a tensor of its own element type on the CPU, rows x columns (x channels),
// sharing the Mat's memory (the Mat must outlive the tensor). Throws TypeError for a depth
// libtorch has no type for.
torch::Tensor TensorFromMat(const cv::Mat& image);

// A rows x columns bool (or 0/1) tensor as a new 0/1 CV_8UC1 image.
cv::Mat MaskFromBoolTensor(const torch::Tensor& mask);

// The output pixel grid of an h x w image: a 3 x (h * w) float32 matrix whose rows are x, y
// and 1, row by row (y outer, x inner).
torch::Tensor OutputPixelGrid(int64_t h, int64_t w, const torch::Device& device);
// The columns of OutputPixelGrid(h, w) for rows y0 to y0 + rows - 1 (the same values).
torch::Tensor OutputPixelRows(int64_t y0, int64_t rows, int64_t w, const torch::Device& device);

// Bilinear, zero-padded, aligned-corner sampling of `source_batch` (n x C x th x tw float32)
// at the source positions of `h_inv` (n x 3 x 3 float32, output pixels to source pixels)
// applied to `grid` (from OutputPixelGrid): the inverse mapping with the division by
// (sz + 1e-8) and the normalisation by (tw - 1), (th - 1). Returns n x C x h x w.
torch::Tensor SampleThroughInverse(const torch::Tensor& source_batch, const torch::Tensor& h_inv,
                                   const torch::Tensor& grid, int64_t h, int64_t w);

// The grey of warped templates and its two masks (grey > 10 ground, grey > 200 lines), as
// bool tensors n x h x w. `warped` is n x h x w x C (grey = 0.299 c0 + 0.587 c1 + 0.114 c2 in
// float32, c0 the first stored channel) or n x h x w (already grey). With
// `channel_of_equal_three` the n x h x w values are one channel of a template whose three
// channels are equal, and the grey is the three-term sum of that channel.
struct GreyMasks {
  torch::Tensor ground;
  torch::Tensor lines;
};
GreyMasks MasksOfWarpedBatch(const torch::Tensor& warped, bool channel_of_equal_three);

// The masks of `source_batch` sampled through `h_inv` on `grid`: SampleThroughInverse, the
// channels moved last (dropped when there is one), the clamp to [0, 255] and
// MasksOfWarpedBatch; n x h x w each.
GreyMasks SampledGreyMasks(const torch::Tensor& source_batch, const torch::Tensor& h_inv,
                           const torch::Tensor& grid, int64_t h, int64_t w,
                           bool channel_of_equal_three);

// SampledGreyMasks of one map at m gathered pixels, with few ops: `grid` is 3 x m (x, y, 1
// at m >= 64 pixels, so that the grid product takes the whole frame's kernel), `h_inv`
// 1 x 3 x 3, `source` 1 x 1 x th x tw float32 (or 1 x C x th x tw, C 3 or 4, a colour
// template, `channel_of_equal_three` then unread), all on the CPU. The grid product and the
// sampling are the ops' own (their values hang on libtorch's dispatch and the BLAS); the
// float32 element-wise steps before, between and after them (the division by sz + 1e-8, the
// normalisation, the clamp, the grey and the two comparisons) are each computed here as the
// single correctly rounded operation of the ops' kernels, in their order. Per pixel, bit 0 is
// the ground and bit 1 the lines, into `bits`. False, with `bits` unspecified, for any other
// shape or device, or where the sampling gave a NaN (the caller then takes SampledGreyMasks).
bool GreyBitsAtPixels(const torch::Tensor& source, const torch::Tensor& h_inv,
                      const torch::Tensor& grid, bool channel_of_equal_three,
                      std::vector<uint8_t>* bits);

}  // namespace mivra

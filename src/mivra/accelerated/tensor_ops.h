// The tensor steps the accelerated scorers share. Includes libtorch: only the .cc files of
// this folder include it.
#pragma once

#include <exception>
#include <string>

#include <opencv2/core.hpp>
#include <torch/types.h>

namespace mivra {

// For the calling thread only, libtorch's CPU ops run on that thread alone while the guard
// lives (the thread's own OpenMP setting; the process-wide thread count the host shares is
// left alone). Our callers run on many threads at once already, and an op's values do not
// depend on its thread count.
class CallingThreadOnly {
 public:
  CallingThreadOnly();
  ~CallingThreadOnly();
  CallingThreadOnly(const CallingThreadOnly&) = delete;
  CallingThreadOnly& operator=(const CallingThreadOnly&) = delete;

 private:
  int saved_;
};

// An image as a tensor of its own element type on the CPU, rows x columns (x channels),
// sharing the Mat's memory (the Mat must outlive the tensor). Throws TypeError for a depth
// libtorch has no type for.
torch::Tensor TensorFromMat(const cv::Mat& image);

// The output pixel grid of an h x w image: a 3 x (h * w) float32 matrix whose rows are x, y
// and 1, row by row (y outer, x inner).
torch::Tensor OutputPixelGrid(int64_t h, int64_t w, const torch::Device& device);

// Bilinear, zero-padded, aligned-corner sampling of `source_batch` (n x C x th x tw float32)
// at the source positions of `h_inv` (n x 3 x 3 float32, output pixels to source pixels)
// applied to `grid` (from OutputPixelGrid): the inverse mapping with the division by
// (sz + 1e-8) and the normalisation by (tw - 1), (th - 1). Returns n x C x h x w.
torch::Tensor SampleThroughInverse(const torch::Tensor& source_batch, const torch::Tensor& h_inv,
                                   const torch::Tensor& grid, int64_t h, int64_t w);

}  // namespace mivra

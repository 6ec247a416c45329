// The ground and line masks of the template sampled through one set's inverse map: pixel for
// pixel the masks of the batched tensor warp (bilinear sampling with zero padding and aligned
// corners, clamp to [0, 255], grey, grey > 10 and grey > 200), at a small part of its cost.
//
// A colour template is decided from the rounded grey of its pixels (GreyStandIn) with half a
// level more margin; its undecided pixels are computed from its colour channels by the ops.
//
// The grid product and the sampling depend on libtorch's CPU dispatch and on the installed
// BLAS, so they are not restated. A pixel's two bits are decided from a bound wherever the
// sampled grey cannot reach 10 or 200, and every other pixel is computed on the gathered
// pixels by those very ops, with the float32 element-wise steps around them (each a single
// correctly rounded operation) done without an op apiece (GreyBitsAtPixels):
//   - the source position is computed in double from the same float32 inverse, with a bound
//     on how far the ops' float32 position can lie from it (a few ulps of the terms of each
//     sum, of the quotient and of the normalisation there and back);
//   - bilinear sampling is a convex combination of its four taps whose float32 weights sum to
//     1 within a few ulps: a tile whose widened source area covers only equal template pixels
//     has that value on every pixel;
//   - sampling is continuous in the position (at most 255 per pixel of displacement on each
//     axis): any other pixel whose value at the double position lies farther than
//     255 * (bound) + slack from both thresholds has the bits of that value.
// The ops' value at one pixel depends only on that pixel's inputs, so the gathered pixels get
// the whole-frame values; SampledMasksAgreeWithOps checks that once per process against the
// installed libtorch and BLAS.
#pragma once

#include <torch/types.h>

#include "mivra/projection/lines.h"
#include "mivra/projection/masks.h"
#include "mivra/imaging/template_warp.h"

namespace mivra {

// What the masks are sampled from: the template as the tensor warp samples it and the
// constant-cell table the masks are decided from.
struct SampledTemplate {
  // 1 x 1 x th x tw float32: a grey channel; or 1 x C x th x tw, C 3 or 4, a colour template
  // (grey = 0.299 c0 + 0.587 c1 + 0.114 c2 in float32, as the tensor warp takes it).
  torch::Tensor chw;
  // Of the one channel; of a colour template, of its GreyStandIn. Not empty.
  const TemplateWarpTable* table = nullptr;
  // The one channel stands for a colour template whose three channels are equal (grey is the
  // three-term float32 sum); else it is the template's only channel (grey is the value).
  bool channel_of_equal_three = true;
  // How far the table's pixel values may lie from the grey of the template pixels they stand
  // for: 0 for a grey channel, kStandInSlack for a colour template's GreyStandIn. A pixel
  // within it (and the ops' own rounding) of a threshold goes to the ops.
  double table_slack = 0;
};

// The grey of each pixel of a colour template (CV_8UC3 or CV_8UC4, the tensor warp's weights
// on its first three stored channels) rounded to the nearest level: a CV_8UC1 image whose
// value lies within kStandInSlack of the grey it stands for. Bilinear sampling is a convex
// blend, so a blend of stand-ins lies as close to the blend of the greys, and a stand-in that
// is not a level (10, 200) lies a whole level away from it: tiles and pixels are decided from
// it as from a grey channel, with that slack. Throws std::invalid_argument for another type.
cv::Mat GreyStandIn(const cv::Mat& colour);
constexpr double kStandInSlack = 0.5;

// How the per-pixel values near the template's edges are computed. Every kernel gives the same
// masks. The scalar one is the reference; AVX2 computes its values operation for operation;
// AVX-512 computes them in single precision, its undecided margin widened by what its own
// rounding can add, so it may leave a few more pixels to the ops. The vector kernels run only
// where the module's CPU level (cpu_capability.h) allows them. (Four lanes of SSE2 doubles were tried: slower
// than the scalar loop.)
enum class PixelKernel { kScalar, kAvx2, kAvx512 };

// The fastest kernel the module's CPU level allows.
PixelKernel FastestPixelKernel();

// Whether the module's CPU level allows `kernel`.
bool PixelKernelRunsHere(PixelKernel kernel);

// The two masks of an h x w frame held as bits: each a BitImage whose box is the whole frame
// (first_word 0, (w + 63) / 64 words a row).
struct TemplateMaskBits {
  BitImage ground;
  BitImage lines;
  // Sized for an h x w frame; the storage is kept when it already is.
  void Reset(int h, int w);
};

inline size_t ScratchBytes(const TemplateMaskBits& masks) {
  return ScratchBytes(masks.ground) + ScratchBytes(masks.lines);
}

// The masks of an h x w frame as bits into `masks` (its storage reused when it fits): an
// eighth of the bytes to write, and what the rules, the cut of the edges and the score read.
// `h_inv` is 1 x 3 x 3 float32, frame pixels to template pixels. h and w positive. A kernel
// that is not allowed is replaced by kScalar. Throws what the tensor ops throw.
// Thread-safe (each call its own buffers).
void SampledTemplateMaskBits(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                             int w, TemplateMaskBits* masks,
                             PixelKernel kernel = FastestPixelKernel());

// The same masks as 0/1 CV_8UC1 images.
void SampledTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                          int w, TemplateMasks* masks,
                          PixelKernel kernel = FastestPixelKernel());

// The same masks by the ops over every pixel of the frame (what SampledTemplateMasks must
// equal), as 0/1 CV_8UC1.
TemplateMasks OpTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                              int w);

// Whether SampledTemplateMasks equals OpTemplateMasks here, on a fixed small template (grey,
// and in colour through its stand-in) and a few maps (the horizon inside the frame among
// them). Computed once per process (thread-safe).
bool SampledMasksAgreeWithOps();

}  // namespace mivra

// The warp of a piecewise-constant grey template, pixel for pixel the image that OpenCV 4.6's
// warpPerspective gives with its defaults (bilinear, constant border 0), at a fraction of its
// cost.
//
// OpenCV's 8-bit bilinear interpolation of a 2 x 2 source cell whose four pixels are equal
// gives exactly that value. So only destination pixels whose source cell straddles an edge of
// the template (a "mixed" cell) need the interpolation: a destination tile whose source area
// touches no mixed cell is filled with its one value, and every other pixel is computed by
// OpenCV's own per-pixel rule, restated here:
//   - the destination is cut into blocks of block_width columns (WarpBlockWidth); per row and
//     block, X0 = M0 * xb + M1 * y + M2 (Y0, W0 alike) at the block's left column xb;
//   - per pixel, with x1 = x - xb: W = W0 + M6 * x1, W = W ? 32 / W : 0, X = round half to
//     even of (X0 + M0 * x1) * W clamped to the int range, Y likewise;
//   - source cell (X >> 5, Y >> 5) saturated to 16 bits, fraction index (Y & 31) * 32 +
//     (X & 31), weights BilinearWeights, value (sum of weight * pixel + 16384) >> 15, pixels
//     outside the template counted as 0.
// M is the inverse of the homography as cv::invert computes it. The rule is OpenCV 4.6's:
// ExactWarpAgreesWithOpenCv checks it once per process against the installed library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

// The two grey levels by which a table classes the one value of a box of cells (above the low
// one, above the high one, or on one of them): the levels its user cuts masks at.
struct WarpValueLevels {
  unsigned char low = 0;
  unsigned char high = 0;
};

// What the exact warp reads of a grey template, made once per template: the template framed
// by one pixel of 0 on every side, and the summed-area table of its mixed cells. Cell (cx, cy)
// is the 2 x 2 pixels from (cx, cy) to (cx + 1, cy + 1), pixels outside the template being 0;
// it is mixed when its four pixels are not all equal. Cells outside [-1, cols - 1] x
// [-1, rows - 1] hold only outside pixels and are never mixed. Cheap to copy (shared pixels);
// read-only once made.
class TemplateWarpTable {
 public:
  TemplateWarpTable() = default;

  // The table of a CV_8UC1 template; an empty table when the template is of another type,
  // empty, 32767 pixels or more on a side (the rule's 16-bit cell index would reach into it),
  // or has mixed cells in more than `max_mixed_share` of its cells (a quarter by default:
  // beyond that, warpPerspective's own vector code is the faster way to the same image).
  // `levels` only class the values BoxMaskBits gives; the warp is the same for any.
  static TemplateWarpTable FromGrey(const cv::Mat& grey, WarpValueLevels levels,
                                    double max_mixed_share = 0.25);

  bool empty() const { return mixed_sum_.empty(); }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Number of mixed cells among the cells (cx, cy) with cx0 <= cx <= cx1, cy0 <= cy <= cy1.
  int MixedCells(int cx0, int cy0, int cx1, int cy1) const;

  // Whether any of those cells is mixed: MixedCells(...) != 0, from tables small enough to
  // stay in a core's cache (the summed-area table of a broadcast template is megabytes, and
  // queries from all over it miss). cx0 <= cx1 in [-1, cols], cy0 <= cy1 in [-1, rows].
  bool AnyMixedCells(int cx0, int cy0, int cx1, int cy1) const {
    return BoxMaskBits(cx0, cy0, cx1, cy1) == kMixedBox;
  }

  // The masks' bits of the one value of those cells when none of them is mixed: bit 0 set
  // when it lies above the low level, bit 1 when above the high one; kOnALevel when it equals
  // one of the two levels, kMixedBox when a cell is mixed. One read decides most boxes: the
  // middle cell's distance and its value's bits share a byte.
  static constexpr int kMixedBox = -2;
  static constexpr int kOnALevel = -1;
  int BoxMaskBits(int cx0, int cy0, int cx1, int cy1) const {
    const MixedBits& m = *mixed_bits_;
    // Cell cx sits at framed column cx + 1. Every cell of the box lies within `reach` of its
    // middle cell, and every cell within `inner` of it lies in the box.
    const int i0 = cx0 + 1, i1 = cx1 + 1, j0 = cy0 + 1, j1 = cy1 + 1;
    const int ic = (i0 + i1) >> 1, jc = (j0 + j1) >> 1;
    const int reach = std::max(i1 - ic, j1 - jc), inner = std::min(ic - i0, jc - j0);
    const uint8_t entry = m.distance[static_cast<size_t>(jc) * m.distance_step + ic];
    const int nearest = entry & MixedBits::kSaturated;
    // A distance within `inner` puts a mixed cell inside the box, unless it is saturated (the
    // distance is at least that): then only `reach` or the bits decide. In a box without a
    // mixed cell every pixel holds the middle cell's value.
    if (nearest <= inner && nearest < MixedBits::kSaturated) return kMixedBox;
    if (nearest > reach || !AnyMixedCellsFromBits(i0, j0, i1, j1)) {
      return kValueBits[entry >> MixedBits::kValueShift];
    }
    return kMixedBox;
  }

  // Template pixel (x, y), 0 outside; x in [-1, cols], y in [-1, rows].
  uchar Pixel(int x, int y) const { return framed_.at<uchar>(y + 1, x + 1); }
  // Row y of the framed template from x = 0; x = -1 and x = cols are readable, and so are
  // four bytes from any pixel of it (the last row is followed by padding).
  const uchar* FramedRow(int y) const { return framed_.ptr<uchar>(y + 1) + 1; }
  size_t FramedStep() const { return framed_.step[0]; }
  // The framed template with each row interleaved with the next: byte 2 i + k of row j is
  // framed pixel (i, j + k), so four bytes from 2 (cx + 1) of row cy + 1 are cell (cx, cy)'s
  // top-left, bottom-left, top-right and bottom-right pixels, for cx in [-1, cols - 1] and cy
  // in [-1, rows - 1]. One read per cell instead of one per row.
  const uchar* CellPairs() const { return cell_pairs_.ptr<uchar>(0); }
  size_t CellPairsStep() const { return cell_pairs_.step[0]; }

 private:
  // The mixed-cell map as bits, one row of words per framed row (cell cx at bit cx + 1); in
  // front of it the summed-area table of which blocks of 8 x 8 cells hold a mixed one, and
  // before that each cell's chessboard distance to the nearest mixed cell (saturated at 63),
  // which alone decides most queries: a box around a cell at a distance beyond the box's
  // reach holds none, a box that reaches that far around it holds one. The distance's byte
  // also holds, in its top two bits, the code of the masks' bits of the cell's top-left pixel
  // (kValueBits).
  struct MixedBits {
    static constexpr int kBlockShift = 3;
    static constexpr int kSaturated = 63;
    static constexpr int kValueShift = 6;
    int words_per_row = 0;
    std::vector<uint64_t> words;
    int blocks_per_row = 0;   // block columns + 1: the summed table's row length
    std::vector<int> block_sum;
    int distance_step = 0;    // framed columns
    std::vector<uint8_t> distance;
  };

  int rows_ = 0;
  int cols_ = 0;
  cv::Mat framed_;     // (rows + 2) x (cols + 2) CV_8UC1
  cv::Mat cell_pairs_;  // (rows + 1) x 2 (cols + 2) CV_8UC1
  cv::Mat mixed_sum_;  // (rows + 2) x (cols + 2) CV_32S: integral of the mixed-cell map
  // AnyMixedCells over framed columns i0..i1 and rows j0..j1, from the blocks and the bits.
  bool AnyMixedCellsFromBits(int i0, int j0, int i1, int j1) const;

  // The masks' bits of a value code: 0 below both levels, 1 above the ground's only, 3 above
  // both, 2 on a level.
  static constexpr int kValueBits[4] = {0, 1, kOnALevel, 3};

  std::shared_ptr<const MixedBits> mixed_bits_;  // shared: the table stays cheap to copy
};

// Width of OpenCV's destination blocks for a destination of `size`: min(1024 / block height,
// width) with block height min(16, height). Size must be positive.
int WarpBlockWidth(cv::Size size);

// The per-pixel rule: the source position of destination pixel (x, y) in 1/32 pixels, (X, Y),
// for the inverse map `m` (row-major 3 x 3) and blocks of `block_width` columns.
cv::Point WarpSourcePosition(const std::array<double, 9>& m, int x, int y, int block_width);

// The four 15-bit weights of fraction index (fy * 32 + fx), for the top-left, top-right,
// bottom-left and bottom-right pixel of the cell: 32 (32 - fx) (32 - fy), 32 fx (32 - fy),
// 32 (32 - fx) fy, 32 fx fy, except (32767, 0, 0, 1) for index 0. Each set sums to 32768.
std::array<int, 4> BilinearWeights(int fraction_index);

// The value of the rule at source position (X, Y) (1/32 pixels) of the table's template.
uchar InterpolateAt(const TemplateWarpTable& table, int x_fixed, int y_fixed);

// warpPerspective(template, homography, size) of the table's template, exactly. `homography`
// is a 3 x 3 CV_32F or CV_64F matrix mapping template to destination; it is inverted with
// cv::invert. Returns false, writing nothing, where the exact warp does not apply (an empty
// table, a non-positive size, a matrix of another shape or type, a non-finite inverse): the
// caller then takes warpPerspective itself, which also raises OpenCV's errors for such input.
// `warped` is made CV_8UC1 of `size` as cv::Mat::create does (its storage kept when it has
// them already).
bool ExactTemplateWarp(const TemplateWarpTable& table, const cv::Mat& homography, cv::Size size,
                       cv::Mat* warped);

// The code that computes the exact pixels: the scalar rule, or the same arithmetic in vector
// lanes (AVX2: a row's eight pixels at a time; AVX-512: two rows of eight), each lane equal to
// the scalar value. kFastest is the fastest the module's CPU level allows.
enum class WarpKernel { kScalar, kAvx2, kAvx512, kFastest };

// Whether the module's CPU level (cpu_capability.h) allows `kernel`.
bool WarpKernelRunsHere(WarpKernel kernel);
WarpKernel FastestWarpKernel();

// The same with the inverse map given (destination to template), as warpPerspective with
// WARP_INVERSE_MAP does, its exact pixels computed by `kernel` (the scalar rule where the
// module's CPU level does not allow it).
bool ExactTemplateWarpInverse(const TemplateWarpTable& table, const std::array<double, 9>& m,
                              cv::Size size, cv::Mat* warped,
                              WarpKernel kernel = WarpKernel::kFastest);

// An affine inverse map whose translation entry m[2] is nudged, ulp by ulp from the given
// one, until destination pixel `pixel` (in a block past the first, x not at its block's left
// column) gets a source X from the block-origin rule that differs from the one of the direct
// sum (M0 * x + M1 * y) + M2, and the two positions give different values on `table`'s
// template. Random matrices hit such a tie about once in 10^12 pixels; the guard and the
// tests need one on purpose. Throws std::runtime_error when no tie is found nearby.
std::array<double, 9> TuneTiedInverseMap(const TemplateWarpTable& table,
                                         std::array<double, 9> m, cv::Point pixel,
                                         cv::Size size);

// The source X of the direct per-pixel sum, which the tie tuning sets against the rule.
int DirectSourceX(const std::array<double, 9>& m, int x, int y);

// Whether the installed OpenCV warps as the restated rule does: ExactTemplateWarp against
// warpPerspective on a few fixed matrices and templates, a tuned tie included. Computed once
// per process (thread-safe); a disagreement is logged once at debug level.
bool ExactWarpAgreesWithOpenCv();

}  // namespace mivra

#include "mivra/accelerated/sampled_masks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/tensor_ops.h"
#include "mivra/imaging/scratch.h"
#include "mivra/util/cpu_capability.h"
#include "mivra/util/output.h"
#include "mivra/util/interruption.h"
#include "mivra/util/kept_value.h"
#include "mivra/util/process_wide.h"

#if MIVRA_X86_KERNELS
#include <immintrin.h>
#endif

namespace mivra {

namespace {

constexpr double kUnitRoundoff = 1.0 / 16777216.0;  // float32: 2^-24
// Tiles of 64, then 16, then 4 pixels a side (the vector kernels take a tile of 16 that is
// not constant as 4 x 4 of them at once), then single pixels.
constexpr int kTile = 64;
constexpr int kFineTile = 4;
constexpr int kSplit = 4;  // children per side
// Source positions beyond this are left to the ops (the homogeneous coordinate is near 0).
constexpr double kLargestPosition = 1 << 22;
// What the float32 weights, clamp and grey sum can add to a value of at most 255.
constexpr double kValueSlack = 0.01;
// What the single-precision kernel's own value arithmetic (three blends of values up to 255)
// can add.
constexpr double kFloatValueSlack = 1e-3;
// Ops calls below this many pixels take another kernel than the whole frame's (a plain loop
// instead of BLAS for the grid product): gathered pixels are padded up to it.
constexpr int kMinGathered = 64;

struct InverseMap {
  std::array<double, 9> m;
  int tw = 0;
  int th = 0;
};

// Where the ops' source positions of the destination rectangle [x0, x1] x [y0, y1] can lie:
// the box of the double positions of its corners, widened by dx and dy. single_dx and
// single_dy bound how far the single-precision kernel's own positions lie from the exact ones.
struct SourceBound {
  double min_x, max_x, min_y, max_y, dx, dy, single_dx, single_dy;
};

// False where no useful bound exists: the homogeneous coordinate near 0 or of both signs
// over the rectangle, or positions too far out.
bool BoundSource(const InverseMap& c, int x0, int y0, int x1, int y1, SourceBound* b) {
  const auto& m = c.m;
  const double eps = static_cast<double>(1e-8f);  // the ops add 1e-8 to the float32 sz
  double x_terms = 0, y_terms = 0, z_terms = 0, min_abs_z = HUGE_VAL;
  b->min_x = b->min_y = HUGE_VAL;
  b->max_x = b->max_y = -HUGE_VAL;
  int sign = 0;
  // A single pixel's corners are one point (the rows of a tile one pixel wide or high, two).
  const int ys[2] = {y0, y1}, xs[2] = {x0, x1};
  const int n_y = y1 == y0 ? 1 : 2, n_x = x1 == x0 ? 1 : 2;
  for (int j = 0; j < n_y; ++j) {
    const int y = ys[j];
    for (int i = 0; i < n_x; ++i) {
      const int x = xs[i];
      const double ax = m[0] * x, bx = m[1] * y;
      const double ay = m[3] * x, by = m[4] * y;
      const double az = m[6] * x, bz = m[7] * y;
      const double z = az + bz + m[8] + eps;
      const int s = z > 0 ? 1 : (z < 0 ? -1 : 0);
      if (s == 0 || (sign != 0 && s != sign)) return false;
      sign = s;
      min_abs_z = std::min(min_abs_z, std::abs(z));
      x_terms = std::max(x_terms, std::abs(ax) + std::abs(bx) + std::abs(m[2]));
      y_terms = std::max(y_terms, std::abs(ay) + std::abs(by) + std::abs(m[5]));
      z_terms = std::max(z_terms, std::abs(az) + std::abs(bz) + std::abs(m[8]) + eps);
      const double r = 1.0 / z;
      const double sx = (ax + bx + m[2]) * r;
      const double sy = (ay + by + m[5]) * r;
      b->min_x = std::min(b->min_x, sx);
      b->max_x = std::max(b->max_x, sx);
      b->min_y = std::min(b->min_y, sy);
      b->max_y = std::max(b->max_y, sy);
    }
  }
  // z is affine and of one sign over the rectangle, so the rectangle maps onto the convex
  // quadrilateral of its corners' images, |z| is smallest and every sum's terms largest at a
  // corner. The float32 sums differ from the exact ones by at most 3 ulps of their terms;
  // the quotient, the normalisation to [-1, 1] and back by a few ulps of the position and
  // of the template size. Each bound taken twice over, plus an absolute slack.
  const double ez = 8 * kUnitRoundoff * z_terms;
  if (!(min_abs_z > 4 * ez)) return false;
  const double largest =
      std::max({std::abs(b->min_x), std::abs(b->max_x), std::abs(b->min_y), std::abs(b->max_y)});
  if (!(largest < kLargestPosition)) return false;
  const double size = std::max(c.tw, c.th) + 2.0;
  const double quotient = (largest * ez) / (min_abs_z - ez);
  const double scale = 16 * kUnitRoundoff * (largest + size);
  b->dx = 2 * ((8 * kUnitRoundoff * x_terms) / (min_abs_z - ez) + quotient + scale) + 1e-3;
  b->dy = 2 * ((8 * kUnitRoundoff * y_terms) / (min_abs_z - ez) + quotient + scale) + 1e-3;
  // The single-precision kernel's sums, with exact terms (the map's entries are float32, the
  // coordinates small integers): at most 3 roundings on a term of x or y's sum, 4 on one of
  // z's, and two more in the quotient; |z| keeps at least min_abs_z less z's error.
  const double u = kUnitRoundoff;
  const double single_z = min_abs_z - 5 * u * z_terms;
  const double single_x = (4 * u * x_terms + largest * 5 * u * z_terms) / single_z;
  const double single_y = (4 * u * y_terms + largest * 5 * u * z_terms) / single_z;
  b->single_dx = single_x + 3 * u * (largest + single_x);
  b->single_dy = single_y + 3 * u * (largest + single_y);
  return std::isfinite(b->dx) && std::isfinite(b->dy) && std::isfinite(b->single_dx) &&
         std::isfinite(b->single_dy);
}

// Bit 0: ground (grey > 10), bit 1: lines (grey > 200); -1 when `value` lies within `margin`
// of a threshold. The grey of a value v is v within a few ulps either way (one channel, or
// the three-term sum of equal channels).
// Branch-free: near the template's edges the bits change from pixel to pixel.
int Bits(double value, double margin) {
  const bool undecided = (std::abs(value - 10.0) <= margin) | (std::abs(value - 200.0) <= margin);
  const int bits = static_cast<int>(value > 10.0) | (static_cast<int>(value > 200.0) << 1);
  return undecided ? -1 : bits;
}

// What the per-pixel values of a tile read.
struct PixelRule {
  const std::array<double, 9>* m;
  // The template's cells, four pixels a cell in one read (TemplateWarpTable::CellPairs): cell
  // (cx, cy) at (cy + 1) * pairs_step + 2 * (cx + 1), its bytes a (top-left), c (bottom-left),
  // b (top-right), d (bottom-right), low to high.
  const uchar* pairs;
  int pairs_step;
  int cols, rows;  // of the template
};

// The source position of destination pixel x of a row whose terms without x are (cx, cy, cz),
// cx = m1 y + m2, cy = m4 y + m5, cz = m7 y + m8 + 1e-8f. The vector kernels compute the same
// sums in the same order.
void SourcePosition(const std::array<double, 9>& m, double x, double cx, double cy, double cz,
                    double* sx, double* sy) {
  const double r = 1.0 / (m[6] * x + cz);
  *sx = (m[0] * x + cx) * r;
  *sy = (m[3] * x + cy) * r;
}

// Where the four-pixel-wide tiles write: the masks' bits and their words a row, and the
// pixels left undecided (within the margin of a threshold) as y * width + x.
struct FourWideOutput {
  uint64_t* ground;
  uint64_t* lines;
  size_t words;
  int width;
  std::vector<int>* gathered;
};

// Writes the four bits `nibble` of row y from column x0 (a multiple of 4): every pixel is
// written once, so the others of the word are kept and these replaced.
inline void PutNibble(uint64_t* bits, size_t words, int y, int x0, unsigned nibble) {
  uint64_t& word = bits[static_cast<size_t>(y) * words + static_cast<size_t>(x0 >> 6)];
  const int shift = x0 & 63;
  word = (word & ~(uint64_t{15} << shift)) | (static_cast<uint64_t>(nibble & 15u) << shift);
}

inline void PutBit(uint64_t* bits, size_t words, int y, int x, unsigned bit) {
  uint64_t& word = bits[static_cast<size_t>(y) * words + static_cast<size_t>(x >> 6)];
  const int shift = x & 63;
  word = (word & ~(uint64_t{1} << shift)) | (static_cast<uint64_t>(bit & 1u) << shift);
}

// A tile four pixels wide whose values are left to a vector kernel: its rows y0..y1 from x0,
// and how far the ops' values can lie from the exact ones through their positions alone,
// 255 (dx + dy) of its bound.
struct FourWideTile {
  int x0, y0, y1;
  double spread;
  double single_spread;  // 255 (single_dx + single_dy) of its bound
};

#if MIVRA_X86_KERNELS
// The four-pixel-wide tiles, a row per register of four lanes: the ground and line bits of
// every pixel, whatever its decision; the undecided ones also gathered. One call for many
// tiles: a tile's rows are one long chain of dependent steps, and only a loop free of the
// tiling's branches lets the processor run several tiles' chains at once. The
// arithmetic is the scalar path's, operation for operation (no contraction: the build turns it
// off), so every lane gets the scalar value; floor() by rounding, equal to the scalar path's
// truncation rule for these values. A lane whose cell has no tap in the framed template reads
// nothing and takes 0.
__attribute__((target("avx2"))) void FourWideTilesAvx2(const PixelRule& rule,
                                                       const std::vector<FourWideTile>& tiles,
                                                       const FourWideOutput& out) {
  const std::array<double, 9>& m = *rule.m;
  const double eps = static_cast<double>(1e-8f);
  const __m256d one = _mm256_set1_pd(1.0), low = _mm256_set1_pd(10.0);
  const __m256d high = _mm256_set1_pd(200.0), sign = _mm256_set1_pd(-0.0);
  const __m128i before_first = _mm_set1_epi32(-2), cols = _mm_set1_epi32(rule.cols);
  const __m128i rows = _mm_set1_epi32(rule.rows), step = _mm_set1_epi32(rule.pairs_step);
  const __m128i one_int = _mm_set1_epi32(1), byte = _mm_set1_epi32(0xff);
  const int* pairs = reinterpret_cast<const int*>(rule.pairs);
  for (const FourWideTile& tile : tiles) {
    const int x0 = tile.x0;
    const __m256d xs = _mm256_set_pd(x0 + 3, x0 + 2, x0 + 1, x0);
    const __m256d x_terms = _mm256_mul_pd(_mm256_set1_pd(m[0]), xs);
    const __m256d y_terms = _mm256_mul_pd(_mm256_set1_pd(m[3]), xs);
    const __m256d z_terms = _mm256_mul_pd(_mm256_set1_pd(m[6]), xs);
    const __m256d within = _mm256_set1_pd(tile.spread + kValueSlack);
    for (int y = tile.y0; y <= tile.y1; ++y) {
      const __m256d r =
          _mm256_div_pd(one, _mm256_add_pd(z_terms, _mm256_set1_pd(m[7] * y + m[8] + eps)));
      const __m256d sx = _mm256_mul_pd(_mm256_add_pd(x_terms, _mm256_set1_pd(m[1] * y + m[2])), r);
      const __m256d sy = _mm256_mul_pd(_mm256_add_pd(y_terms, _mm256_set1_pd(m[4] * y + m[5])), r);
      const __m256d floor_x = _mm256_floor_pd(sx), floor_y = _mm256_floor_pd(sy);
      const __m256d fx = _mm256_sub_pd(sx, floor_x), fy = _mm256_sub_pd(sy, floor_y);
      const __m128i ix = _mm256_cvttpd_epi32(floor_x), iy = _mm256_cvttpd_epi32(floor_y);
      const __m128i inside = _mm_and_si128(
          _mm_and_si128(_mm_cmpgt_epi32(ix, before_first), _mm_cmpgt_epi32(cols, ix)),
          _mm_and_si128(_mm_cmpgt_epi32(iy, before_first), _mm_cmpgt_epi32(rows, iy)));
      const __m128i offset =
          _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(iy, one_int), step),
                        _mm_slli_epi32(_mm_add_epi32(ix, one_int), 1));
      const __m128i cell =
          _mm_mask_i32gather_epi32(_mm_setzero_si128(), pairs, offset, inside, 1);
      const __m256d a = _mm256_cvtepi32_pd(_mm_and_si128(cell, byte));
      const __m256d c = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(cell, 8), byte));
      const __m256d b = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(cell, 16), byte));
      const __m256d d = _mm256_cvtepi32_pd(_mm_srli_epi32(cell, 24));
      const __m256d top_value = _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), fx));
      const __m256d bottom_value = _mm256_add_pd(c, _mm256_mul_pd(_mm256_sub_pd(d, c), fx));
      const __m256d value =
          _mm256_add_pd(top_value, _mm256_mul_pd(_mm256_sub_pd(bottom_value, top_value), fy));
      const __m256d to_low = _mm256_andnot_pd(sign, _mm256_sub_pd(value, low));
      const __m256d to_high = _mm256_andnot_pd(sign, _mm256_sub_pd(value, high));
      const int undecided = _mm256_movemask_pd(_mm256_or_pd(
          _mm256_cmp_pd(to_low, within, _CMP_LE_OQ), _mm256_cmp_pd(to_high, within, _CMP_LE_OQ)));
      const int ground = _mm256_movemask_pd(_mm256_cmp_pd(value, low, _CMP_GT_OQ));
      const int lines = _mm256_movemask_pd(_mm256_cmp_pd(value, high, _CMP_GT_OQ));
      PutNibble(out.ground, out.words, y, x0, static_cast<unsigned>(ground));
      PutNibble(out.lines, out.words, y, x0, static_cast<unsigned>(lines));
      if (__builtin_expect(undecided != 0, 0)) {
        for (int i = 0; i < 4; ++i) {
          if ((undecided >> i) & 1) out.gathered->push_back(y * out.width + x0 + i);
        }
      }
    }
  }
}

#define MIVRA_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))

// Four rows of a tile per register of sixteen float lanes, for processors with AVX-512: the
// steps of FourWideTilesAvx2 in single precision. Its own rounding moves a position from the
// exact one by at most the bound's single_dx and single_dy, and its blends add at most
// kFloatValueSlack: the margin takes both besides the ops' own.
MIVRA_AVX512 void FourWideTilesAvx512(
    const PixelRule& rule, const std::vector<FourWideTile>& tiles, const FourWideOutput& out) {
  const std::array<double, 9>& md = *rule.m;
  // The inverse map's entries are float32 values: exact in single precision.
  float m[9];
  for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(md[static_cast<size_t>(i)]);
  const __m512 eps = _mm512_set1_ps(1e-8f), one = _mm512_set1_ps(1.0f);
  const __m512 low = _mm512_set1_ps(10.0f), high = _mm512_set1_ps(200.0f);
  const __m512i before_first = _mm512_set1_epi32(-2), cols = _mm512_set1_epi32(rule.cols);
  const __m512i rows = _mm512_set1_epi32(rule.rows), step = _mm512_set1_epi32(rule.pairs_step);
  const __m512i one_int = _mm512_set1_epi32(1), byte = _mm512_set1_epi32(0xff);
  const __m512 lane_x = _mm512_setr_ps(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
  const __m512 lane_y = _mm512_setr_ps(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  for (const FourWideTile& tile : tiles) {
    const int x0 = tile.x0, y1 = tile.y1;
    const __m512 xs = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(x0)), lane_x);
    const __m512 x_terms = _mm512_mul_ps(_mm512_set1_ps(m[0]), xs);
    const __m512 y_terms = _mm512_mul_ps(_mm512_set1_ps(m[3]), xs);
    const __m512 z_terms = _mm512_mul_ps(_mm512_set1_ps(m[6]), xs);
    const double margin = tile.spread + tile.single_spread + kValueSlack + kFloatValueSlack;
    float within_f = static_cast<float>(margin);
    if (within_f < margin) within_f = std::nextafter(within_f, HUGE_VALF);
    const __m512 within = _mm512_set1_ps(within_f);
    const __m512 last_row = _mm512_set1_ps(static_cast<float>(y1));
    for (int y = tile.y0; y <= y1; y += 4) {
      // Rows past the tile's last repeat it.
      const __m512 ys = _mm512_mask_min_ps(
          last_row, 0xffff, _mm512_add_ps(_mm512_set1_ps(static_cast<float>(y)), lane_y), last_row);
      const __m512 z = _mm512_add_ps(
          z_terms, _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(m[7]), ys),
                                               _mm512_set1_ps(m[8])),
                                 eps));
      const __m512 r = _mm512_div_ps(one, z);
      const __m512 sx = _mm512_mul_ps(
          _mm512_add_ps(x_terms, _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(m[1]), ys),
                                               _mm512_set1_ps(m[2]))),
          r);
      const __m512 sy = _mm512_mul_ps(
          _mm512_add_ps(y_terms, _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(m[4]), ys),
                                               _mm512_set1_ps(m[5]))),
          r);
      const __m512 floor_x = _mm512_mask_roundscale_ps(sx, 0xffff, sx, kDown);
      const __m512 floor_y = _mm512_mask_roundscale_ps(sy, 0xffff, sy, kDown);
      const __m512 fx = _mm512_sub_ps(sx, floor_x), fy = _mm512_sub_ps(sy, floor_y);
      const __m512i ix = _mm512_maskz_cvttps_epi32(0xffff, floor_x);
      const __m512i iy = _mm512_maskz_cvttps_epi32(0xffff, floor_y);
      const __mmask16 inside =
          _mm512_cmpgt_epi32_mask(ix, before_first) & _mm512_cmpgt_epi32_mask(cols, ix) &
          _mm512_cmpgt_epi32_mask(iy, before_first) & _mm512_cmpgt_epi32_mask(rows, iy);
      const __m512i offset =
          _mm512_maskz_add_epi32(inside, _mm512_mullo_epi32(_mm512_add_epi32(iy, one_int), step),
                                 _mm512_maskz_slli_epi32(0xffff, _mm512_add_epi32(ix, one_int), 1));
      const __m512i cell =
          _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), inside, offset, rule.pairs, 1);
      const __m512 a = _mm512_maskz_cvtepi32_ps(0xffff, _mm512_and_si512(cell, byte));
      const __m512 c = _mm512_maskz_cvtepi32_ps(
          0xffff, _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, cell, 8), byte));
      const __m512 b = _mm512_maskz_cvtepi32_ps(
          0xffff, _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, cell, 16), byte));
      const __m512 d =
          _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_srli_epi32(0xffff, cell, 24));
      const __m512 top_value = _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(b, a), fx));
      const __m512 bottom_value = _mm512_add_ps(c, _mm512_mul_ps(_mm512_sub_ps(d, c), fx));
      const __m512 value =
          _mm512_add_ps(top_value, _mm512_mul_ps(_mm512_sub_ps(bottom_value, top_value), fy));
      const __m512 to_low = _mm512_abs_ps(_mm512_sub_ps(value, low));
      const __m512 to_high = _mm512_abs_ps(_mm512_sub_ps(value, high));
      const int rows_here = std::min(4, y1 - y + 1);
      const unsigned here = rows_here == 4 ? 0xffffu : (1u << (4 * rows_here)) - 1;
      const unsigned undecided = (_mm512_cmp_ps_mask(to_low, within, _CMP_LE_OQ) |
                                  _mm512_cmp_ps_mask(to_high, within, _CMP_LE_OQ)) &
                                 here;
      const unsigned ground = _mm512_cmp_ps_mask(value, low, _CMP_GT_OQ);
      const unsigned lines = _mm512_cmp_ps_mask(value, high, _CMP_GT_OQ);
      for (int i = 0; i < rows_here; ++i) {
        PutNibble(out.ground, out.words, y + i, x0, ground >> (4 * i));
        PutNibble(out.lines, out.words, y + i, x0, lines >> (4 * i));
      }
      if (__builtin_expect(undecided != 0, 0)) {
        for (int i = 0; i < 16; ++i) {
          if ((undecided >> i) & 1) out.gathered->push_back((y + i / 4) * out.width + x0 + i % 4);
        }
      }
    }
  }
}

// The corner lattice of a tile's children and the cell boxes ConstantBits tests, with AVX-512:
// the same positions as the lattice of MaskWriter::Decide (each by the same operations in the
// same order, a lattice row per register) and the same boxes as ConstantBits of LatticeBound
// (a minimum or maximum is exact whatever the order it is taken in).

// Lane minimum and maximum, and the minimum and maximum of a register's lanes. (The masked
// forms: the plain ones trip GCC 12's uninitialised warning inside its own header.)
MIVRA_AVX512 inline __m512d Min8(__m512d a, __m512d b) { return _mm512_mask_min_pd(a, 0xff, a, b); }
MIVRA_AVX512 inline __m512d Max8(__m512d a, __m512d b) { return _mm512_mask_max_pd(a, 0xff, a, b); }
MIVRA_AVX512 inline __m256d Half4(__m512d v, int high) {
  return high ? _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xf, v, 1)
              : _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xf, v, 0);
}
MIVRA_AVX512 inline double LanesMin(__m512d v) {
  const __m256d h = _mm256_min_pd(Half4(v, 0), Half4(v, 1));
  const __m128d q = _mm_min_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
  return _mm_cvtsd_f64(_mm_min_sd(q, _mm_unpackhi_pd(q, q)));
}
MIVRA_AVX512 inline double LanesMax(__m512d v) {
  const __m256d h = _mm256_max_pd(Half4(v, 0), Half4(v, 1));
  const __m128d q = _mm_max_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
  return _mm_cvtsd_f64(_mm_max_sd(q, _mm_unpackhi_pd(q, q)));
}
// Lane i of the result: the extreme of lanes i and i + 1 (lane 7 its own).
MIVRA_AVX512 inline __m512d PairMin(__m512d v) {
  const __m512i next = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 7);
  return Min8(v, _mm512_mask_permutexvar_pd(v, 0xff, next, v));
}
MIVRA_AVX512 inline __m512d PairMax(__m512d v) {
  const __m512i next = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 7);
  return Max8(v, _mm512_mask_permutexvar_pd(v, 0xff, next, v));
}

// Source positions of the (kSplit + 1)^2 lattice of the children of `step` pixels of the tile
// at (x0, y0), row j in lx[j] and ly[j]; lanes past kSplit repeat the last column, so they
// change no minimum or maximum.
MIVRA_AVX512 inline void LatticeRows(const std::array<double, 9>& m, int x0, int y0, int step,
                                     __m512d* lx, __m512d* ly) {
  const double eps = static_cast<double>(1e-8f);
  const double s = step;
  const __m512d xs = _mm512_add_pd(_mm512_set1_pd(x0),
                                   _mm512_setr_pd(0, s, 2 * s, 3 * s, 4 * s, 4 * s, 4 * s, 4 * s));
  const __m512d x_terms = _mm512_mul_pd(_mm512_set1_pd(m[0]), xs);
  const __m512d y_terms = _mm512_mul_pd(_mm512_set1_pd(m[3]), xs);
  const __m512d z_terms = _mm512_mul_pd(_mm512_set1_pd(m[6]), xs);
  for (int j = 0; j <= kSplit; ++j) {
    const double y = y0 + j * step;
    const __m512d z = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(z_terms, _mm512_set1_pd(m[7] * y)), _mm512_set1_pd(m[8])),
        _mm512_set1_pd(eps));
    const __m512d r = _mm512_div_pd(_mm512_set1_pd(1.0), z);
    lx[j] = _mm512_mul_pd(
        _mm512_add_pd(_mm512_add_pd(x_terms, _mm512_set1_pd(m[1] * y)), _mm512_set1_pd(m[2])), r);
    ly[j] = _mm512_mul_pd(
        _mm512_add_pd(_mm512_add_pd(y_terms, _mm512_set1_pd(m[4] * y)), _mm512_set1_pd(m[5])), r);
  }
}

#endif  // MIVRA_X86_KERNELS

// Areas' bounds and the cells ConstantBits reads for them.
template <int kAreas>
struct AreaCells {
  static_assert(kAreas % 8 == 0, "whole registers");
  alignas(64) double min_x[kAreas + 8], max_x[kAreas + 8], min_y[kAreas + 8], max_y[kAreas + 8];
  alignas(32) int cx0[kAreas], cx1[kAreas], cy0[kAreas], cy1[kAreas];
};

#if MIVRA_X86_KERNELS
// ConstantBits' cells of every area: floor of the bounds widened by (dx, dy) and clamped to
// [-2, last + 1], then cut to the cells that can hold a tap.
template <int kAreas>
MIVRA_AVX512 inline void CellsOfAreas(double dx, double dy, int cols, int rows,
                                      AreaCells<kAreas>* a) {
  constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  const double* bounds[4] = {a->min_x, a->max_x, a->min_y, a->max_y};
  const double widen[4] = {-dx, dx, -dy, dy};
  int* cells[4] = {a->cx0, a->cx1, a->cy0, a->cy1};
  for (int q = 0; q < 4; ++q) {
    const int last = q < 2 ? cols - 1 : rows - 1;
    for (int k = 0; k < kAreas; k += 8) {
      const __m512d clamped = Min8(
          Max8(_mm512_add_pd(_mm512_load_pd(bounds[q] + k), _mm512_set1_pd(widen[q])),
               _mm512_set1_pd(-2.0)),
          _mm512_set1_pd(static_cast<double>(last + 1)));
      const __m256i cell =
          _mm512_maskz_cvttpd_epi32(0xff, _mm512_mask_roundscale_pd(clamped, 0xff, clamped, kDown));
      _mm256_store_si256(reinterpret_cast<__m256i*>(cells[q] + k),
                         q % 2 == 0 ? _mm256_max_epi32(cell, _mm256_set1_epi32(-1))
                                    : _mm256_min_epi32(cell, _mm256_set1_epi32(last)));
    }
  }
}

// The kSplit^2 children of `step` pixels of the tile at (x0, y0) whose bound is `b`, row by
// row: each child's area is the box of its four lattice corners.
using ChildCells = AreaCells<kSplit * kSplit>;
MIVRA_AVX512 void ChildCellsAvx512(const std::array<double, 9>& m, int x0, int y0, int step,
                                   const SourceBound& b, int cols, int rows, ChildCells* out) {
  __m512d lx[kSplit + 1], ly[kSplit + 1];
  LatticeRows(m, x0, y0, step, lx, ly);
  // Row j's children in lanes 0 to 3 stored at 4 j; lanes 4 to 7 land on the next row's
  // places (written after) or on the padding.
  for (int j = 0; j < kSplit; ++j) {
    const int k = j * kSplit;
    _mm512_storeu_pd(out->min_x + k, PairMin(Min8(lx[j], lx[j + 1])));
    _mm512_storeu_pd(out->max_x + k, PairMax(Max8(lx[j], lx[j + 1])));
    _mm512_storeu_pd(out->min_y + k, PairMin(Min8(ly[j], ly[j + 1])));
    _mm512_storeu_pd(out->max_y + k, PairMax(Max8(ly[j], ly[j + 1])));
  }
  CellsOfAreas(b.dx, b.dy, cols, rows, out);
}

// The four rows (areas 0 to 3) and four columns (4 to 7) of the four-pixel children of the
// tile of 16 at (x0, y0) whose bound is `b`.
using StripCells = AreaCells<2 * kSplit>;
MIVRA_AVX512 void StripCellsAvx512(const std::array<double, 9>& m, int x0, int y0,
                                   const SourceBound& b, int cols, int rows, StripCells* out) {
  __m512d lx[kSplit + 1], ly[kSplit + 1];
  LatticeRows(m, x0, y0, kFineTile, lx, ly);
  // Rows: two rows of positions, all five columns.
  for (int j = 0; j < kSplit; ++j) {
    out->min_x[j] = LanesMin(Min8(lx[j], lx[j + 1]));
    out->max_x[j] = LanesMax(Max8(lx[j], lx[j + 1]));
    out->min_y[j] = LanesMin(Min8(ly[j], ly[j + 1]));
    out->max_y[j] = LanesMax(Max8(ly[j], ly[j + 1]));
  }
  // Columns: each column's extremes over the five rows, then two adjacent columns.
  __m512d min_x = lx[0], max_x = lx[0], min_y = ly[0], max_y = ly[0];
  for (int j = 1; j <= kSplit; ++j) {
    min_x = Min8(min_x, lx[j]);
    max_x = Max8(max_x, lx[j]);
    min_y = Min8(min_y, ly[j]);
    max_y = Max8(max_y, ly[j]);
  }
  _mm512_storeu_pd(out->min_x + kSplit, PairMin(min_x));
  _mm512_storeu_pd(out->max_x + kSplit, PairMax(max_x));
  _mm512_storeu_pd(out->min_y + kSplit, PairMin(min_y));
  _mm512_storeu_pd(out->max_y + kSplit, PairMax(max_y));
  CellsOfAreas(b.dx, b.dy, cols, rows, out);
}

#undef MIVRA_AVX512
#endif  // MIVRA_X86_KERNELS

class MaskWriter {
 public:
  // Source positions (x or y) of a tile's (kSplit + 1)^2 corner lattice, row by row.
  using Lattice = double[kSplit + 1][kSplit + 1];

  // `gathered` and `pending` are emptied and used as the writer's scratch.
  MaskWriter(const SampledTemplate& source, const InverseMap& map, PixelKernel kernel,
             TemplateMaskBits* masks, std::vector<int>* gathered,
             std::vector<FourWideTile>* pending)
      : table_(*source.table),
        table_slack_(source.table_slack),
        map_(map),
        kernel_(kernel),
        masks_(masks),
        width_(masks->ground.box.width),
        height_(masks->ground.box.height),
        words_(static_cast<size_t>(masks->ground.words)),
        gathered_(*gathered),
        pending_(*pending) {
    gathered_.clear();
    pending_.clear();
  }

  // The tiles of the strip of kTile rows from y0: they are decided first, and the pixels left
  // to a vector kernel computed together at the end, while the strip's masks are in cache.
  void Strip(int y0) {
    for (int x = 0; x < width_; x += kTile) Tile(x, y0, kTile);
    if (pending_.empty()) return;
#if MIVRA_X86_KERNELS
    const PixelRule rule{&map_.m, table_.CellPairs(), static_cast<int>(table_.CellPairsStep()),
                         table_.cols(), table_.rows()};
    const FourWideOutput out{masks_->ground.bits.data(), masks_->lines.bits.data(), words_,
                             width_, &gathered_};
    if (kernel_ == PixelKernel::kAvx512) {
      FourWideTilesAvx512(rule, pending_, out);
    } else {
      FourWideTilesAvx2(rule, pending_, out);
    }
#endif
    pending_.clear();
  }

  // The tile of `size` pixels a side at (x0, y0), cut to the frame. Its bound covers the
  // square up to (x0 + size, y0 + size), so that the corners of its children's squares form
  // one lattice of (kSplit + 1)^2 positions, each child's area the box of four of them; a tile
  // whose children are single pixels bounds its own pixels only (a row just above the
  // horizon is then decided, not sent to the ops).
  void Tile(int x0, int y0, int size) {
    SourceBound b;
    const int reach = size <= kFineTile ? size - 1 : size;
    if (BoundSource(map_, x0, y0, x0 + reach, y0 + reach, &b)) {
      Decide(x0, y0, size, b);
      return;
    }
    if (size == 1) {
      Gather(x0, y0);
      return;
    }
    const int x1 = std::min(x0 + size - 1, width_ - 1);
    const int y1 = std::min(y0 + size - 1, height_ - 1);
    const int step = size <= kFineTile ? 1 : size / kSplit;
    for (int ty = y0; ty <= y1; ty += step) {
      for (int tx = x0; tx <= x1; tx += step) Tile(tx, ty, step);
    }
  }

  const std::vector<int>& gathered() const { return gathered_; }

 private:
  // The tile of Tile() whose source area is bounded by `b`.
  void Decide(int x0, int y0, int size, const SourceBound& b) {
    Decide(x0, y0, size, b, ConstantBits(b));
  }

  // The same with ConstantBits(b) given.
  void Decide(int x0, int y0, int size, const SourceBound& b, int bits) {
    const int x1 = std::min(x0 + size - 1, width_ - 1);
    const int y1 = std::min(y0 + size - 1, height_ - 1);
    if (bits >= 0) {
      Fill(x0, y0, x1, y1, bits);
      return;
    }
    if (size <= kFineTile) {
      Pixels(x0, y0, x1, y1, b);
      return;
    }
    const int step = size / kSplit;
#if MIVRA_X86_KERNELS
    if (kernel_ == PixelKernel::kAvx512) {
      if (step == kFineTile) {
        StripCells strips;
        StripCellsAvx512(map_.m, x0, y0, b, table_.cols(), table_.rows(), &strips);
        FineChildren(x0, y0, x1, y1, b, [&](int k) { return CellsBits(strips, k); });
        return;
      }
      ChildCells children;
      ChildCellsAvx512(map_.m, x0, y0, step, b, table_.cols(), table_.rows(), &children);
      for (int j = 0; j < kSplit && y0 + j * step <= y1; ++j) {
        for (int i = 0; i < kSplit && x0 + i * step <= x1; ++i) {
          const int k = j * kSplit + i;
          SourceBound part = b;
          part.min_x = children.min_x[k];
          part.max_x = children.max_x[k];
          part.min_y = children.min_y[k];
          part.max_y = children.max_y[k];
          Decide(x0 + i * step, y0 + j * step, step, part, CellsBits(children, k));
        }
      }
      return;
    }
#endif
    Lattice lx, ly;
    const auto& m = map_.m;
    const double eps = static_cast<double>(1e-8f);
    for (int j = 0; j <= kSplit; ++j) {
      for (int i = 0; i <= kSplit; ++i) {
        const double x = x0 + i * step, y = y0 + j * step;
        const double r = 1.0 / (m[6] * x + m[7] * y + m[8] + eps);
        lx[j][i] = (m[0] * x + m[1] * y + m[2]) * r;
        ly[j][i] = (m[3] * x + m[4] * y + m[5]) * r;
      }
    }
    if (step == kFineTile && kernel_ != PixelKernel::kScalar) {
      FineChildren(x0, y0, x1, y1, b, [&](int k) {
        return k < kSplit ? ConstantBits(LatticeBound(b, lx, ly, k, 0, k + 1, kSplit))
                          : ConstantBits(LatticeBound(b, lx, ly, 0, k - kSplit, kSplit,
                                                      k - kSplit + 1));
      });
      return;
    }
    for (int j = 0; j < kSplit && y0 + j * step <= y1; ++j) {
      for (int i = 0; i < kSplit && x0 + i * step <= x1; ++i) {
        Decide(x0 + i * step, y0 + j * step, step, LatticeBound(b, lx, ly, j, i, j + 1, i + 1));
      }
    }
  }

  // The bound of the part of a tile whose corners are lattice points (j0, i0) to (j1, i1): the
  // box of those points' source positions, with the tile's widening (it holds inside the tile).
  static SourceBound LatticeBound(const SourceBound& b, const Lattice& lx, const Lattice& ly,
                                  int j0, int i0, int j1, int i1) {
    SourceBound part = b;
    part.min_x = part.min_y = HUGE_VAL;
    part.max_x = part.max_y = -HUGE_VAL;
    for (int j = j0; j <= j1; ++j) {
      for (int i = i0; i <= i1; ++i) {
        part.min_x = std::min(part.min_x, lx[j][i]);
        part.max_x = std::max(part.max_x, lx[j][i]);
        part.min_y = std::min(part.min_y, ly[j][i]);
        part.max_y = std::max(part.max_y, ly[j][i]);
      }
    }
    return part;
  }

  // The four-pixel children of a tile of 16 that is not constant: a row or a column of four
  // children whose area holds one value is filled whole (a line of the pitch crosses a tile
  // along a row or a column of them), the other children go to the vector kernel, a column's
  // adjacent ones as one tile. strip_bits(k) is ConstantBits of row k's area (k < kSplit) or
  // of column k - kSplit's.
  template <typename StripBits>
  void FineChildren(int x0, int y0, int x1, int y1, const SourceBound& b,
                    StripBits&& strip_bits) {
    bool row_open[kSplit] = {};
    for (int j = 0; j < kSplit && y0 + j * kFineTile <= y1; ++j) {
      const int bits = strip_bits(j);
      const int top = y0 + j * kFineTile;
      if (bits >= 0) {
        Fill(x0, top, x1, std::min(top + kFineTile - 1, y1), bits);
      } else {
        row_open[j] = true;
      }
    }
    for (int i = 0; i < kSplit && x0 + i * kFineTile <= x1; ++i) {
      const int left = x0 + i * kFineTile, right = std::min(left + kFineTile - 1, x1);
      const int bits = strip_bits(kSplit + i);
      if (bits >= 0) {
        Fill(left, y0, right, y1, bits);
        continue;
      }
      for (int j = 0; j < kSplit && y0 + j * kFineTile <= y1;) {
        if (!row_open[j]) {
          ++j;
          continue;
        }
        int last = j;
        while (last + 1 < kSplit && y0 + (last + 1) * kFineTile <= y1 && row_open[last + 1]) ++last;
        Pixels(left, y0 + j * kFineTile, right, std::min(y0 + (last + 1) * kFineTile - 1, y1), b);
        j = last + 1;
      }
    }
  }

  // The bits of a source area holding one template value; -1 when it holds more than one.
  int ConstantBits(const SourceBound& b) const {
    const TemplateWarpTable& t = table_;
    auto cell = [](double v, int last) {
      return Floor(std::clamp(v, -2.0, static_cast<double>(last + 1)));
    };
    // The taps of a position p are the pixels floor(p) and floor(p) + 1: cells floor(p).
    const int cx0 = std::max(cell(b.min_x - b.dx, t.cols() - 1), -1);
    const int cx1 = std::min(cell(b.max_x + b.dx, t.cols() - 1), t.cols() - 1);
    const int cy0 = std::max(cell(b.min_y - b.dy, t.rows() - 1), -1);
    const int cy1 = std::min(cell(b.max_y + b.dy, t.rows() - 1), t.rows() - 1);
    return CellsBits(cx0, cy0, cx1, cy1);
  }

  // ConstantBits of area k of `areas`.
  template <int kAreas>
  int CellsBits(const AreaCells<kAreas>& areas, int k) const {
    return CellsBits(areas.cx0[k], areas.cy0[k], areas.cx1[k], areas.cy1[k]);
  }

  // ConstantBits of the cells (cx0, cy0) to (cx1, cy1), clamped to [-1, cols - 1] x
  // [-1, rows - 1]; an empty box lies wholly outside.
  int CellsBits(int cx0, int cy0, int cx1, int cy1) const {
    if (cx0 > cx1 || cy0 > cy1) return 0;  // wholly outside: zeros
    // Cells none of which is mixed share one value; where they reach past the template it is
    // the outside's 0. An integer value is within kValueSlack (and a stand-in's slack, below
    // a level) of a level only on it: such a box is left undecided, as a mixed one is.
    const int bits = table_.BoxMaskBits(cx0, cy0, cx1, cy1);
    if (bits == TemplateWarpTable::kMixedBox || bits == TemplateWarpTable::kOnALevel) return -1;
    return bits;
  }

  // floor() of a value well inside the int range, without a library call.
  static int Floor(double v) {
    const int i = static_cast<int>(v);
    return i > v ? i - 1 : i;
  }

  // Bilinear value at (sx, sy) in exact arithmetic (up to double rounding); `inside`: the
  // four taps lie in the framed template.
  double ValueAt(double sx, double sy, bool inside) const {
    const int ix = Floor(sx), iy = Floor(sy);
    const double fx = sx - ix, fy = sy - iy;
    double a, b, c, d;
    if (inside) {
      const uchar* top = table_.FramedRow(iy) + ix;
      const uchar* bottom = top + table_.FramedStep();
      a = top[0], b = top[1], c = bottom[0], d = bottom[1];
    } else {
      a = Tap(ix, iy), b = Tap(ix + 1, iy), c = Tap(ix, iy + 1), d = Tap(ix + 1, iy + 1);
    }
    const double top_value = a + (b - a) * fx;
    const double bottom_value = c + (d - c) * fx;
    return top_value + (bottom_value - top_value) * fy;
  }

  double Tap(int x, int y) const {
    if (x < -1 || y < -1 || x > table_.cols() || y > table_.rows()) return 0.0;
    return table_.Pixel(x, y);
  }

  void Pixels(int x0, int y0, int x1, int y1, const SourceBound& b) {
    // The table's values may stand for greys up to table_slack_ away: as if the position
    // were that much less certain.
    const double spread = 255.0 * (b.dx + b.dy) + table_slack_;
    if (x1 - x0 + 1 == kFineTile && kernel_ != PixelKernel::kScalar) {
      pending_.push_back({x0, y0, y1, spread, 255.0 * (b.single_dx + b.single_dy)});
      return;
    }
    const double margin = spread + kValueSlack;
    const auto& m = map_.m;
    const double eps = static_cast<double>(1e-8f);
    // Every position of the rectangle lies in the bound's box: its taps in the framed
    // template when the box does.
    const bool inside = b.min_x > -0.999 && b.min_y > -0.999 && b.max_x < table_.cols() - 0.001 &&
                        b.max_y < table_.rows() - 0.001;
    for (int y = y0; y <= y1; ++y) {
      const double cx = m[1] * y + m[2], cy = m[4] * y + m[5], cz = m[7] * y + m[8] + eps;
      for (int x = x0; x <= x1; ++x) {
        double sx, sy;
        SourcePosition(m, x, cx, cy, cz, &sx, &sy);
        const int bits = Bits(ValueAt(sx, sy, inside), margin);
        if (__builtin_expect(bits < 0, 0)) {
          Gather(x, y);
          continue;
        }
        PutBit(masks_->ground.bits.data(), words_, y, x, static_cast<unsigned>(bits));
        PutBit(masks_->lines.bits.data(), words_, y, x, static_cast<unsigned>(bits >> 1));
      }
    }
  }

  // Every pixel is written once, by its tile, its own value or the ops: the masks are not
  // cleared first. A tile lies within one word of its rows (tiles start on multiples of
  // their size, which divides 64).
  void Fill(int x0, int y0, int x1, int y1, int bits) {
    const int n = x1 - x0 + 1, shift = x0 & 63;
    const uint64_t span = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << shift;
    const uint64_t ground = (bits & 1) ? span : 0, lines = (bits >> 1) ? span : 0;
    uint64_t* g = masks_->ground.bits.data() + static_cast<size_t>(y0) * words_ +
                  static_cast<size_t>(x0 >> 6);
    uint64_t* l = masks_->lines.bits.data() + static_cast<size_t>(y0) * words_ +
                  static_cast<size_t>(x0 >> 6);
    for (int y = y0; y <= y1; ++y, g += words_, l += words_) {
      *g = (*g & ~span) | ground;
      *l = (*l & ~span) | lines;
    }
  }

  void Gather(int x, int y) { gathered_.push_back(y * width_ + x); }

  const TemplateWarpTable& table_;
  const double table_slack_;
  const InverseMap& map_;
  const PixelKernel kernel_;
  TemplateMaskBits* masks_;
  int width_, height_;
  size_t words_;
  std::vector<int>& gathered_;
  std::vector<FourWideTile>& pending_;
};

InverseMap MapOf(const SampledTemplate& source, const torch::Tensor& h_inv) {
  InverseMap map;
  const torch::Tensor values = h_inv.reshape({9}).to(torch::kCPU).contiguous();
  const float* v = values.data_ptr<float>();
  for (int i = 0; i < 9; ++i) map.m[static_cast<size_t>(i)] = v[i];
  map.th = static_cast<int>(source.chw.size(2));
  map.tw = static_cast<int>(source.chw.size(3));
  return map;
}

}  // namespace

bool PixelKernelRunsHere(PixelKernel kernel) {
  switch (kernel) {
    case PixelKernel::kAvx512:
      return CpuCapabilityAllows(CpuCapability::kAvx512);
    case PixelKernel::kAvx2:
      return CpuCapabilityAllows(CpuCapability::kAvx2);
    default:
      return true;
  }
}

// Made once, under no static's guard: the CPU capability it asks is a making of its own
// (fork_registry.h).
PixelKernel FastestPixelKernel() {
  static std::atomic<const PixelKernel*> fastest{nullptr};
  return MadeOnce(fastest, [] {
    return new PixelKernel(PixelKernelRunsHere(PixelKernel::kAvx512) ? PixelKernel::kAvx512
                           : PixelKernelRunsHere(PixelKernel::kAvx2) ? PixelKernel::kAvx2
                                                                     : PixelKernel::kScalar);
  });
}

void TemplateMaskBits::Reset(int h, int w) {
  // Every pixel is written by each call; the bits past the last column only here.
  ground.ShapeForImage(h, w);
  lines.ShapeForImage(h, w);
}

void SampledTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h, int w,
                          TemplateMasks* masks, PixelKernel kernel) {
  struct MasksAsBits {};
  TemplateMaskBits& bits = ThreadScratchValue<TemplateMaskBits, MasksAsBits>();
  SampledTemplateMaskBits(source, h_inv, h, w, &bits, kernel);
  masks->ground = bits.ground.ToMask();
  masks->lines = bits.lines.ToMask();
}

void SampledTemplateMaskBits(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                             int w, TemplateMaskBits* masks, PixelKernel kernel) {
  if (!PixelKernelRunsHere(kernel)) kernel = PixelKernel::kScalar;
  masks->Reset(h, w);
  const InverseMap map = MapOf(source, h_inv);
  // Per thread, kept: a set's lists are tens of thousands of entries.
  struct Gathered {};
  struct Pending {};
  std::vector<int>& gathered_scratch = ThreadScratchValue<std::vector<int>, Gathered>();
  std::vector<FourWideTile>& pending_scratch =
      ThreadScratchValue<std::vector<FourWideTile>, Pending>();
  MaskWriter writer(source, map, kernel, masks, &gathered_scratch, &pending_scratch);
  for (int y = 0; y < h; y += kTile) writer.Strip(y);
  const std::vector<int>& gathered = writer.gathered();
  if (gathered.empty()) return;
  // The undecided pixels through the ops, as a 1 x M "frame" of their own coordinates.
  const int64_t m = std::max<int64_t>(static_cast<int64_t>(gathered.size()), kMinGathered);
  torch::Tensor grid = torch::empty({3, m}, torch::kFloat32);
  float* gx = grid.data_ptr<float>();
  float* gy = gx + m;
  float* g1 = gy + m;
  for (int64_t i = 0; i < m; ++i) {
    const int p = gathered[std::min<size_t>(static_cast<size_t>(i), gathered.size() - 1)];
    gx[i] = static_cast<float>(p % w);
    gy[i] = static_cast<float>(p / w);
    g1[i] = 1.0f;
  }
  const size_t words = static_cast<size_t>(masks->ground.words);
  // A few ops for the set instead of the whole chain's dozens: on a frame's worth of sets
  // their fixed cost outweighed the pixels' own.
  struct PixelBits {};
  std::vector<uint8_t>& pixel_bits = ThreadScratchValue<std::vector<uint8_t>, PixelBits>();
  if (GreyBitsAtPixels(source.chw, h_inv, grid, source.channel_of_equal_three, &pixel_bits)) {
    for (size_t i = 0; i < gathered.size(); ++i) {
      const int y = gathered[i] / w, x = gathered[i] % w;
      PutBit(masks->ground.bits.data(), words, y, x, pixel_bits[i]);
      PutBit(masks->lines.bits.data(), words, y, x, pixel_bits[i] >> 1u);
    }
    return;
  }
  const GreyMasks bits = SampledGreyMasks(source.chw, h_inv, grid.to(source.chw.device()), 1, m,
                                          source.channel_of_equal_three);
  const torch::Tensor ground =
      bits.ground.reshape({m}).to(torch::kCPU).to(torch::kUInt8).contiguous();
  const torch::Tensor lines =
      bits.lines.reshape({m}).to(torch::kCPU).to(torch::kUInt8).contiguous();
  const uchar* g = ground.data_ptr<uchar>();
  const uchar* l = lines.data_ptr<uchar>();
  for (size_t i = 0; i < gathered.size(); ++i) {
    const int y = gathered[i] / w, x = gathered[i] % w;
    PutBit(masks->ground.bits.data(), words, y, x, g[i]);
    PutBit(masks->lines.bits.data(), words, y, x, l[i]);
  }
}

TemplateMasks OpTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                              int w) {
  const GreyMasks bits =
      SampledGreyMasks(source.chw, h_inv, OutputPixelGrid(h, w, source.chw.device()), h, w,
                       source.channel_of_equal_three);
  return TemplateMasks{MaskFromBoolTensor(bits.ground[0]), MaskFromBoolTensor(bits.lines[0])};
}

cv::Mat GreyStandIn(const cv::Mat& colour) {
  if (colour.depth() != CV_8U || (colour.channels() != 3 && colour.channels() != 4) ||
      colour.dims != 2) {
    throw std::invalid_argument("GreyStandIn: the template is not an 8-bit 3- or 4-channel one");
  }
  const int cn = colour.channels();
  // The grey of every colour, once: 2^24 entries would be slower than the pixels.
  cv::Mat grey(colour.size(), CV_8UC1);
  for (int y = 0; y < colour.rows; ++y) {
    const uchar* p = colour.ptr<uchar>(y);
    uchar* g = grey.ptr<uchar>(y);
    for (int x = 0; x < colour.cols; ++x, p += cn) {
      g[x] = static_cast<uchar>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
    }
  }
  return grey;
}

namespace {

// A colour version of a grey test template: each level v becomes a colour whose grey (the
// tensor warp's weights) lies near v, a few of them within a hair of the thresholds.
cv::Mat ColourOf(const cv::Mat& grey) {
  cv::Mat colour(grey.size(), CV_8UC3);
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      const int v = grey.at<uchar>(y, x);
      cv::Vec3b c(static_cast<uchar>(v), static_cast<uchar>(v), static_cast<uchar>(v));
      if (v == 100) c = cv::Vec3b(60, 120, 80);    // grey 97.5
      if (v == 10) c = cv::Vec3b(0, 17, 1);        // grey 10.093
      if (v == 200) c = cv::Vec3b(230, 190, 180);  // grey 200.82
      colour.at<cv::Vec3b>(y, x) = c;
    }
  }
  return colour;
}

bool CheckAgreement() {
  c10::InferenceMode inference_guard;
  CallingThreadOnly one_thread;
  // A small pitch: ground 100 inside outside 0, lines 255, and patches of exactly 10 and 200.
  cv::Mat grey = cv::Mat::zeros(130, 203, CV_8UC1);
  cv::rectangle(grey, cv::Rect(8, 8, 187, 114), cv::Scalar(100), cv::FILLED);
  cv::rectangle(grey, cv::Rect(8, 8, 187, 114), cv::Scalar(255), 2);
  cv::line(grey, cv::Point(101, 8), cv::Point(101, 121), cv::Scalar(255), 2);
  cv::circle(grey, cv::Point(101, 65), 20, cv::Scalar(255), 2);
  cv::rectangle(grey, cv::Rect(30, 30, 9, 7), cv::Scalar(10), cv::FILLED);
  cv::rectangle(grey, cv::Rect(150, 80, 9, 7), cv::Scalar(200), cv::FILLED);
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, kMaskLevels, 1.0);
  const cv::Mat colour = ColourOf(grey);
  const TemplateWarpTable colour_table =
      TemplateWarpTable::FromGrey(GreyStandIn(colour), kMaskLevels, 1.0);
  if (table.empty() || colour_table.empty()) return false;
  SampledTemplate source;
  source.chw = TensorFromMat(grey).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous();
  source.table = &table;
  SampledTemplate colour_source;
  colour_source.chw =
      TensorFromMat(colour).to(torch::kFloat32).permute({2, 0, 1}).unsqueeze(0).contiguous();
  colour_source.table = &colour_table;
  colour_source.channel_of_equal_three = false;
  colour_source.table_slack = kStandInSlack;
  // Frame pixels to template pixels: a plain view, a strong perspective whose horizon crosses
  // the frame, and a shrinking one; an odd frame width.
  const std::array<std::array<float, 9>, 3> maps = {{
      {1.9f, 0.13f, -7.5f, 0.02f, 1.7f, -3.25f, 0.0001f, 0.0003f, 1.0f},
      {0.8f, -0.35f, 40.0f, 0.01f, 0.45f, 12.0f, 0.0002f, -0.021f, 1.0f},
      {3.7f, 0.0f, 2.0f, 0.0f, 3.3f, 1.5f, 0.0f, 0.0f, 1.0f},
  }};
  for (const int kind : {0, 1, 2}) {
    source.channel_of_equal_three = kind == 0;
    const SampledTemplate& s = kind == 2 ? colour_source : source;
    for (const auto& values : maps) {
      const torch::Tensor h_inv =
          torch::from_blob(const_cast<float*>(values.data()), {1, 3, 3}, torch::kFloat32).clone();
      TemplateMasks fast;
      SampledTemplateMasks(s, h_inv, 77, 121, &fast);
      const TemplateMasks ops = OpTemplateMasks(s, h_inv, 77, 121);
      if (cv::norm(fast.ground, ops.ground, cv::NORM_INF) != 0 ||
          cv::norm(fast.lines, ops.lines, cv::NORM_INF) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool SampledMasksAgreeWithOps() {
  static std::atomic<KeptValue<bool>*> made{nullptr};
  return MadeOnce(made, [] { return new KeptValue<bool>; }).Once([] {
    NoHostCode barred;
    bool ok = false;
    try {
      ok = CheckAgreement();
    } catch (const std::exception& e) {
      LogLater(LogLevel::kDebug, std::string("sampled masks check failed: ") + e.what());
    }
    if (!ok) LogLater(LogLevel::kDebug, "sampled masks differ from the tensor ops here: not used");
    return ok;
  });
}

}  // namespace mivra

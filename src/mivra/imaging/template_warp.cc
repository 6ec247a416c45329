#include "mivra/imaging/template_warp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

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

constexpr int kTabBits = 5;  // 32 sub-pixel steps per pixel
constexpr int kTabSize = 1 << kTabBits;
constexpr int kTabMask = kTabSize - 1;
constexpr int kCoefBits = 15;
constexpr int kRound = 1 << (kCoefBits - 1);

// Destination tiles: a tile whose source area touches no mixed cell takes one value; one that
// fails is tried again as four tiles of half its side, down to fine tiles, whose pixels then
// take the rule. Large tiles settle the wide constant areas (the ground, the outside) in few
// tests; small ones keep the exact pixels to a narrow band along the template's edges.
constexpr int kCoarseTile = 128;
constexpr int kFineTile = 8;

struct WeightTable {
  std::array<std::array<int, 4>, kTabSize * kTabSize> w;
  WeightTable() {
    for (int fy = 0; fy < kTabSize; ++fy) {
      for (int fx = 0; fx < kTabSize; ++fx) {
        w[fy * kTabSize + fx] = {kTabSize * (kTabSize - fx) * (kTabSize - fy),
                                 kTabSize * fx * (kTabSize - fy), kTabSize * (kTabSize - fx) * fy,
                                 kTabSize * fx * fy};
      }
    }
    // The table's float weights of the zero fraction are (1, 0, 0, 0); 1.0 saturates to 32767
    // in 15 bits and OpenCV puts the missing unit on the last entry.
    w[0] = {32767, 0, 0, 1};
  }
};

const WeightTable& Weights() {
  static const WeightTable table;
  return table;
}

short SaturateShort(int v) { return static_cast<short>(std::clamp(v, SHRT_MIN, SHRT_MAX)); }

double ClampToInt(double v) {
  return std::max(static_cast<double>(INT_MIN), std::min(static_cast<double>(INT_MAX), v));
}

// The rule's source positions of the pixels x in [x_begin, x_end) of row y, all in the block
// whose left column is xb, fed to `pixel`.
template <typename PixelFn>
void ForEachSourcePositionInBlock(const std::array<double, 9>& m, int xb, int y, int x_begin,
                                  int x_end, PixelFn&& pixel) {
  const double x0 = m[0] * xb + m[1] * y + m[2];
  const double y0 = m[3] * xb + m[4] * y + m[5];
  const double w0 = m[6] * xb + m[7] * y + m[8];
  for (int x = x_begin; x < x_end; ++x) {
    const int x1 = x - xb;
    double w = w0 + m[6] * x1;
    w = w ? kTabSize / w : 0;
    const double fx = ClampToInt((x0 + m[0] * x1) * w);
    const double fy = ClampToInt((y0 + m[3] * x1) * w);
    pixel(x, cvRound(fx), cvRound(fy));
  }
}

// The same for pixels in any blocks of `block_width` columns.
template <typename PixelFn>
void ForEachSourcePosition(const std::array<double, 9>& m, int block_width, int y, int x_begin,
                           int x_end, PixelFn&& pixel) {
  for (int x = x_begin; x < x_end;) {
    const int xb = x - x % block_width;
    const int stop = std::min(x_end, xb + block_width);
    ForEachSourcePositionInBlock(m, xb, y, x, stop, pixel);
    x = stop;
  }
}

inline uchar Interpolate(const TemplateWarpTable& table, int x_fixed, int y_fixed) {
  const int cx = SaturateShort(x_fixed >> kTabBits);
  const int cy = SaturateShort(y_fixed >> kTabBits);
  if (cx < -1 || cy < -1 || cx >= table.cols() || cy >= table.rows()) return 0;
  const std::array<int, 4>& w = Weights().w[((y_fixed & kTabMask) << kTabBits) | (x_fixed & kTabMask)];
  const uchar* p = table.FramedRow(cy) + cx;
  const uchar* q = p + table.FramedStep();
  return static_cast<uchar>((w[0] * p[0] + w[1] * p[1] + w[2] * q[0] + w[3] * q[1] + kRound) >>
                            kCoefBits);
}

struct WarpContext;

// The exact rule for the pixels of rows y0 <= y < y1 from x0 to x1 (at most a fine tile's
// width), all in the block whose left column is xb.
using ExactTileFn = void (*)(const WarpContext& c, int xb, int x0, int y0, int x1, int y1);

struct WarpContext {
  const TemplateWarpTable& table;
  std::array<double, 9> m;
  int block_width;
  cv::Mat& out;
  ExactTileFn exact_tile;
};

// The most pixels of one row that the exact path takes at once (a fine tile's width).
constexpr int kMaxRun = kFineTile;

// The exact rule for the n pixels from x of row y (n <= kMaxRun), all in the block whose left
// column is xb, written to row[x .. x + n).
using ExactRunFn = void (*)(const WarpContext& c, int xb, int y, int x, int n, uchar* row);

void ExactRunScalar(const WarpContext& c, int xb, int y, int x, int n, uchar* row) {
  ForEachSourcePositionInBlock(c.m, xb, y, x, x + n, [&](int px, int sx, int sy) {
    row[px] = Interpolate(c.table, sx, sy);
  });
}

#if MIVRA_X86_KERNELS
// The source positions of four pixels in double lanes: the same IEEE operations in the same
// order as the scalar rule (no fused multiply-add: the build turns contraction off, and this
// target does not enable it), so every lane rounds as the scalar code does. min and max take
// their operands in the order that gives std::min(INT_MAX, v) and std::max(INT_MIN, v), NaN
// included, and cvtpd rounds half to even under the default rounding mode, as cvRound does.
__attribute__((target("avx2"))) inline void FourPositions(__m256d x1, __m256d x0, __m256d y0,
                                                          __m256d w0, __m256d m0, __m256d m3,
                                                          __m256d m6, __m128i* sx, __m128i* sy) {
  __m256d w = _mm256_add_pd(w0, _mm256_mul_pd(m6, x1));
  const __m256d nonzero = _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_NEQ_UQ);
  w = _mm256_and_pd(_mm256_div_pd(_mm256_set1_pd(kTabSize), w), nonzero);
  const __m256d fx = _mm256_mul_pd(_mm256_add_pd(x0, _mm256_mul_pd(m0, x1)), w);
  const __m256d fy = _mm256_mul_pd(_mm256_add_pd(y0, _mm256_mul_pd(m3, x1)), w);
  const __m256d int_max = _mm256_set1_pd(INT_MAX), int_min = _mm256_set1_pd(INT_MIN);
  *sx = _mm256_cvtpd_epi32(_mm256_max_pd(_mm256_min_pd(fx, int_max), int_min));
  *sy = _mm256_cvtpd_epi32(_mm256_max_pd(_mm256_min_pd(fy, int_max), int_min));
}

// Eight pixels at once; lanes past n are computed and dropped. The interpolation in 32-bit
// lanes is the scalar one: weights from the fraction (the zero fraction's (32767, 0, 0, 1)
// patched in), the cell's four pixels gathered in one read from the table's interleaved rows,
// pixels of cells outside the template read as 0. The 16-bit saturation of the cell index needs no step of
// its own: it moves no index across the template's bounds.
__attribute__((target("avx2"))) void ExactRunAvx2(const WarpContext& c, int xb, int y, int x,
                                                  int n, uchar* row) {
  const std::array<double, 9>& m = c.m;
  const __m256d x0 = _mm256_set1_pd(m[0] * xb + m[1] * y + m[2]);
  const __m256d y0 = _mm256_set1_pd(m[3] * xb + m[4] * y + m[5]);
  const __m256d w0 = _mm256_set1_pd(m[6] * xb + m[7] * y + m[8]);
  const __m256d m0 = _mm256_set1_pd(m[0]), m3 = _mm256_set1_pd(m[3]), m6 = _mm256_set1_pd(m[6]);
  const __m128i first = _mm_add_epi32(_mm_set1_epi32(x - xb), _mm_setr_epi32(0, 1, 2, 3));
  __m128i sx_lo, sy_lo, sx_hi, sy_hi;
  FourPositions(_mm256_cvtepi32_pd(first), x0, y0, w0, m0, m3, m6, &sx_lo, &sy_lo);
  FourPositions(_mm256_cvtepi32_pd(_mm_add_epi32(first, _mm_set1_epi32(4))), x0, y0, w0, m0, m3,
                m6, &sx_hi, &sy_hi);
  const __m256i sx = _mm256_setr_m128i(sx_lo, sx_hi);
  const __m256i sy = _mm256_setr_m128i(sy_lo, sy_hi);

  const __m256i cx = _mm256_srai_epi32(sx, kTabBits);
  const __m256i cy = _mm256_srai_epi32(sy, kTabBits);
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i inside = _mm256_andnot_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(minus_one, cx), _mm256_cmpgt_epi32(minus_one, cy)),
      _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(c.table.cols()), cx),
                       _mm256_cmpgt_epi32(_mm256_set1_epi32(c.table.rows()), cy)));
  // The cell's four pixels in one read: top-left, bottom-left, top-right, bottom-right.
  const uchar* base = c.table.CellPairs();
  const __m256i offset = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_add_epi32(cy, _mm256_set1_epi32(1)),
                         _mm256_set1_epi32(static_cast<int>(c.table.CellPairsStep()))),
      _mm256_slli_epi32(_mm256_add_epi32(cx, _mm256_set1_epi32(1)), 1));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cell = _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(base),
                                                   offset, inside, 1);
  // Bytes 0 and 1, and 2 and 3, of each lane as its two 16-bit halves (-1 gives a zero byte).
  const __m256i left_pair = _mm256_shuffle_epi8(
      cell, _mm256_set_epi32(0xFF0DFF0C, 0xFF09FF08, 0xFF05FF04, 0xFF01FF00, 0xFF0DFF0C,
                             0xFF09FF08, 0xFF05FF04, 0xFF01FF00));
  const __m256i right_pair = _mm256_shuffle_epi8(
      cell, _mm256_set_epi32(0xFF0FFF0E, 0xFF0BFF0A, 0xFF07FF06, 0xFF03FF02, 0xFF0FFF0E,
                             0xFF0BFF0A, 0xFF07FF06, 0xFF03FF02));

  const __m256i mask = _mm256_set1_epi32(kTabMask), size = _mm256_set1_epi32(kTabSize);
  const __m256i fx = _mm256_and_si256(sx, mask), fy = _mm256_and_si256(sy, mask);
  const __m256i gx = _mm256_sub_epi32(size, fx), gy = _mm256_sub_epi32(size, fy);
  const __m256i zero_fraction = _mm256_cmpeq_epi32(_mm256_or_si256(fx, fy), zero);
  // 32 (32 - fx)(32 - fy) and 32 fx fy, moved to 32767 and 1 at the zero fraction.
  const __m256i w_tl = _mm256_add_epi32(_mm256_slli_epi32(_mm256_mullo_epi32(gx, gy), kTabBits),
                                        zero_fraction);
  const __m256i w_tr = _mm256_slli_epi32(_mm256_mullo_epi32(fx, gy), kTabBits);
  const __m256i w_bl = _mm256_slli_epi32(_mm256_mullo_epi32(gx, fy), kTabBits);
  const __m256i w_br = _mm256_sub_epi32(_mm256_slli_epi32(_mm256_mullo_epi32(fx, fy), kTabBits),
                                        zero_fraction);
  // The same four products as the scalar rule, summed in another order: integers.
  const __m256i sum = _mm256_add_epi32(
      _mm256_madd_epi16(left_pair, _mm256_or_si256(w_tl, _mm256_slli_epi32(w_bl, 16))),
      _mm256_madd_epi16(right_pair, _mm256_or_si256(w_tr, _mm256_slli_epi32(w_br, 16))));
  const __m256i value = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kRound)),
                                          kCoefBits);
  alignas(32) int values[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(values), value);
  for (int i = 0; i < n; ++i) row[x + i] = static_cast<uchar>(values[i]);
}
#endif

template <ExactRunFn kRun>
void ExactTileByRows(const WarpContext& c, int xb, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) kRun(c, xb, y, x0, x1 - x0, c.out.ptr<uchar>(y));
}

#if MIVRA_X86_KERNELS
// The source positions of one row's eight pixels x1 = first .. first + 7 from the block's
// left column, as FourPositions computes four.
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) inline __m256i EightPositions(
    const std::array<double, 9>& m, int xb, int y, __m512d x1, __m256i* sy) {
  const __m512d x0 = _mm512_set1_pd(m[0] * xb + m[1] * y + m[2]);
  const __m512d y0 = _mm512_set1_pd(m[3] * xb + m[4] * y + m[5]);
  const __m512d w0 = _mm512_set1_pd(m[6] * xb + m[7] * y + m[8]);
  __m512d w = _mm512_add_pd(w0, _mm512_mul_pd(_mm512_set1_pd(m[6]), x1));
  const __mmask8 nonzero = _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_NEQ_UQ);
  w = _mm512_maskz_div_pd(nonzero, _mm512_set1_pd(kTabSize), w);
  const __m512d fx = _mm512_mul_pd(_mm512_add_pd(x0, _mm512_mul_pd(_mm512_set1_pd(m[0]), x1)), w);
  const __m512d fy = _mm512_mul_pd(_mm512_add_pd(y0, _mm512_mul_pd(_mm512_set1_pd(m[3]), x1)), w);
  const __m512d int_max = _mm512_set1_pd(INT_MAX), int_min = _mm512_set1_pd(INT_MIN);
  *sy = _mm512_maskz_cvtpd_epi32(0xff, _mm512_maskz_max_pd(0xff, _mm512_maskz_min_pd(0xff, fy, int_max), int_min));
  return _mm512_maskz_cvtpd_epi32(0xff, _mm512_maskz_max_pd(0xff, _mm512_maskz_min_pd(0xff, fx, int_max), int_min));
}

// Two rows of up to eight pixels per register of sixteen lanes, for processors with AVX-512:
// the positions of each row in eight double lanes, then the interpolation of ExactRunAvx2 on
// both rows at once. Lanes past the tile's width, and the second row's lanes when the tile has
// an odd number of rows left, are computed (on a repeated row) and not stored.
// The masked forms with a defined source throughout: the plain ones trip GCC 12's
// uninitialised warning inside its own header.
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) void ExactTileAvx512(
    const WarpContext& c, int xb, int x0, int y0, int x1, int y1) {
  const std::array<double, 9>& m = c.m;
  const int n = x1 - x0;
  const __mmask16 row_lanes = static_cast<__mmask16>((1u << n) - 1);
  const __m512d x1s = _mm512_maskz_cvtepi32_pd(
      0xff, _mm256_add_epi32(_mm256_set1_epi32(x0 - xb), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m512i minus_one = _mm512_set1_epi32(-1), one = _mm512_set1_epi32(1);
  const __m512i cols = _mm512_set1_epi32(c.table.cols()), rows = _mm512_set1_epi32(c.table.rows());
  const __m512i steps = _mm512_set1_epi32(static_cast<int>(c.table.CellPairsStep()));
  const uchar* base = c.table.CellPairs();
  const __m512i mask = _mm512_set1_epi32(kTabMask), size = _mm512_set1_epi32(kTabSize);
  const __m512i zero = _mm512_setzero_si512();
  // Bytes 0 and 1, and 2 and 3, of each lane as its two 16-bit halves (-1 gives a zero byte).
  const __m512i left_bytes = _mm512_set4_epi32(0xFF0DFF0C, 0xFF09FF08, 0xFF05FF04, 0xFF01FF00);
  const __m512i right_bytes = _mm512_set4_epi32(0xFF0FFF0E, 0xFF0BFF0A, 0xFF07FF06, 0xFF03FF02);
  for (int y = y0; y < y1; y += 2) {
    const int y_next = std::min(y + 1, y1 - 1);
    __m256i sy_lo, sy_hi;
    const __m256i sx_lo = EightPositions(m, xb, y, x1s, &sy_lo);
    const __m256i sx_hi = EightPositions(m, xb, y_next, x1s, &sy_hi);
    const __m512i sx = _mm512_maskz_inserti64x4(
        0xff, _mm512_maskz_inserti64x4(0xff, zero, sx_lo, 0), sx_hi, 1);
    const __m512i sy = _mm512_maskz_inserti64x4(
        0xff, _mm512_maskz_inserti64x4(0xff, zero, sy_lo, 0), sy_hi, 1);
    const __m512i cx = _mm512_maskz_srai_epi32(0xffff, sx, kTabBits), cy = _mm512_maskz_srai_epi32(0xffff, sy, kTabBits);
    const __mmask16 inside =
        _mm512_cmpge_epi32_mask(cx, minus_one) & _mm512_cmpge_epi32_mask(cy, minus_one) &
        _mm512_cmplt_epi32_mask(cx, cols) & _mm512_cmplt_epi32_mask(cy, rows);
    // The cell's four pixels in one read: top-left, bottom-left, top-right, bottom-right.
    const __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_add_epi32(cy, one), steps),
                                            _mm512_add_epi32(_mm512_add_epi32(cx, one), _mm512_add_epi32(cx, one)));
    const __m512i cell = _mm512_mask_i32gather_epi32(zero, inside, offset, base, 1);
    const __m512i left_pair = _mm512_shuffle_epi8(cell, left_bytes);
    const __m512i right_pair = _mm512_shuffle_epi8(cell, right_bytes);
    const __m512i fx = _mm512_and_si512(sx, mask), fy = _mm512_and_si512(sy, mask);
    const __m512i gx = _mm512_sub_epi32(size, fx), gy = _mm512_sub_epi32(size, fy);
    // 1 where the fraction is zero: its weights move to 32767 and 1.
    const __m512i zero_fraction =
        _mm512_maskz_mov_epi32(_mm512_cmpeq_epi32_mask(_mm512_or_si512(fx, fy), zero), one);
    const __m512i w_tl = _mm512_sub_epi32(_mm512_maskz_slli_epi32(0xffff, _mm512_mullo_epi32(gx, gy), kTabBits),
                                          zero_fraction);
    const __m512i w_tr = _mm512_maskz_slli_epi32(0xffff, _mm512_mullo_epi32(fx, gy), kTabBits);
    const __m512i w_bl = _mm512_maskz_slli_epi32(0xffff, _mm512_mullo_epi32(gx, fy), kTabBits);
    const __m512i w_br = _mm512_add_epi32(_mm512_maskz_slli_epi32(0xffff, _mm512_mullo_epi32(fx, fy), kTabBits),
                                          zero_fraction);
    // The same four products as the scalar rule, summed in another order: integers.
    const __m512i sum = _mm512_add_epi32(
        _mm512_madd_epi16(left_pair, _mm512_or_si512(w_tl, _mm512_maskz_slli_epi32(0xffff, w_bl, 16))),
        _mm512_madd_epi16(right_pair, _mm512_or_si512(w_tr, _mm512_maskz_slli_epi32(0xffff, w_br, 16))));
    const __m512i value =
        _mm512_maskz_srai_epi32(0xffff, _mm512_add_epi32(sum, _mm512_set1_epi32(kRound)), kCoefBits);
    const __m128i bytes = _mm512_maskz_cvtepi32_epi8(0xffff, value);
    _mm_mask_storeu_epi8(c.out.ptr<uchar>(y) + x0, row_lanes, bytes);
    if (y + 1 < y1) {
      _mm_mask_storeu_epi8(c.out.ptr<uchar>(y + 1) + x0, row_lanes, _mm_bsrli_si128(bytes, 8));
    }
  }
}
#endif

ExactTileFn ExactTileOf(WarpKernel kernel) {
  if (kernel == WarpKernel::kFastest) kernel = FastestWarpKernel();
  switch (kernel) {
#if MIVRA_X86_KERNELS
    case WarpKernel::kAvx512:
      return ExactTileAvx512;
    case WarpKernel::kAvx2:
      return ExactTileByRows<ExactRunAvx2>;
#endif
    default:
      return ExactTileByRows<ExactRunScalar>;
  }
}

void ExactRows(const WarpContext& c, int x0, int y0, int x1, int y1) {
  // A fine tile lies in one block unless the blocks are narrow (frames lower than 16 rows).
  for (int x = x0; x < x1;) {
    const int xb = x - x % c.block_width;
    const int stop = std::min({x1, xb + c.block_width, x + kMaxRun});
    c.exact_tile(c, xb, x, y0, stop, y1);
    x = stop;
  }
}

void Fill(cv::Mat& out, int x0, int y0, int x1, int y1, uchar value) {
  const int width = x1 - x0;
  const size_t step = out.step[0];
  uchar* row = out.ptr<uchar>(y0) + x0;
  if (width % 8 == 0 && width <= 32) {
    // The small tiles along the lines: rows of a few 8-byte stores rather than a call each.
    const uint64_t word = value * 0x0101010101010101ULL;
    for (int y = y0; y < y1; ++y, row += step) {
      for (int x = 0; x < width; x += 8) std::memcpy(row + x, &word, 8);
    }
    return;
  }
  for (int y = y0; y < y1; ++y, row += step) std::memset(row, value, width);
}

// The one value of every pixel of tile [x0, x1) x [y0, y1), when the tile lies on one side of
// the horizon and its source area, widened by a safety margin, touches no mixed cell.
bool ConstantTileValue(const WarpContext& c, int x0, int y0, int x1, int y1, uchar* value) {
  const std::array<double, 9>& m = c.m;
  const double xs[2] = {static_cast<double>(x0), static_cast<double>(x1 - 1)};
  const double ys[2] = {static_cast<double>(y0), static_cast<double>(y1 - 1)};
  // W is affine in (x, y): over the tile its extremes are at the corners. Bounds of the
  // terms, for the rounding error of the rule's own sums.
  const double w_terms = std::abs(m[6]) * xs[1] + std::abs(m[7]) * ys[1] + std::abs(m[8]);
  const double x_terms = std::abs(m[0]) * xs[1] + std::abs(m[1]) * ys[1] + std::abs(m[2]);
  const double y_terms = std::abs(m[3]) * xs[1] + std::abs(m[4]) * ys[1] + std::abs(m[5]);
  const double w_tolerance = 1e-9 * w_terms;
  double min_x = HUGE_VAL, max_x = -HUGE_VAL, min_y = HUGE_VAL, max_y = -HUGE_VAL;
  double min_abs_w = HUGE_VAL;
  int sign = 0;
  for (double y : ys) {
    for (double x : xs) {
      const double w = m[6] * x + m[7] * y + m[8];
      const int s = w > w_tolerance ? 1 : (w < -w_tolerance ? -1 : 0);
      if (s == 0 || (sign != 0 && s != sign)) return false;
      sign = s;
      min_abs_w = std::min(min_abs_w, std::abs(w));
      const double sx = (m[0] * x + m[1] * y + m[2]) / w;
      const double sy = (m[3] * x + m[4] * y + m[5]) / w;
      min_x = std::min(min_x, sx);
      max_x = std::max(max_x, sx);
      min_y = std::min(min_y, sy);
      max_y = std::max(max_y, sy);
    }
  }
  // With W of one sign the tile maps onto the quadrilateral of its corners' images. The rule
  // rounds to 1/32 pixel and its sums differ from these by a few ulps of their terms; the
  // margin covers both with room to spare.
  const double largest = std::max({std::abs(min_x), std::abs(max_x), std::abs(min_y),
                                   std::abs(max_y)});
  const double margin =
      1.0 / kTabSize + 1e-12 * (x_terms + y_terms + largest * w_terms) / min_abs_w;
  if (!std::isfinite(margin) || !std::isfinite(largest)) return false;
  const TemplateWarpTable& t = c.table;
  // Cells beyond the table hold only outside pixels: clamping the range to one cell past
  // the table on each side keeps what it touches and keeps the numbers small.
  auto cell = [](double v, int last) {
    // The floor of a finite value in int range, without a call to floor().
    const double clamped = std::clamp(v, -2.0, static_cast<double>(last + 1));
    const int truncated = static_cast<int>(clamped);
    return truncated - (static_cast<double>(truncated) > clamped ? 1 : 0);
  };
  const int cx0 = std::max(cell(min_x - margin, t.cols() - 1), -1);
  const int cx1 = std::min(cell(max_x + margin, t.cols() - 1), t.cols() - 1);
  const int cy0 = std::max(cell(min_y - margin, t.rows() - 1), -1);
  const int cy1 = std::min(cell(max_y + margin, t.rows() - 1), t.rows() - 1);
  if (cx0 > cx1 || cy0 > cy1) {
    *value = 0;  // wholly outside the template
    return true;
  }
  // A rectangle of cells none of which is mixed has one value: neighbouring cells share
  // pixels. Where it reaches past the template that value is the outside's 0.
  if (t.AnyMixedCells(cx0, cy0, cx1, cy1)) return false;
  *value = t.Pixel(cx0, cy0);
  return true;
}

void WarpTile(const WarpContext& c, int x0, int y0, int x1, int y1, int tile) {
  uchar value = 0;
  if (ConstantTileValue(c, x0, y0, x1, y1, &value)) {
    Fill(c.out, x0, y0, x1, y1, value);
    return;
  }
  if (tile > kFineTile) {
    const int half = tile / 2;
    for (int ty = y0; ty < y1; ty += half) {
      for (int tx = x0; tx < x1; tx += half) {
        WarpTile(c, tx, ty, std::min(tx + half, x1), std::min(ty + half, y1), half);
      }
    }
    return;
  }
  ExactRows(c, x0, y0, x1, y1);
}

bool AllFinite(const std::array<double, 9>& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

TemplateWarpTable TemplateWarpTable::FromGrey(const cv::Mat& grey, WarpValueLevels levels,
                                              double max_mixed_share) {
  TemplateWarpTable t;
  if (grey.type() != CV_8UC1 || grey.dims != 2 || grey.empty() || grey.rows >= SHRT_MAX ||
      grey.cols >= SHRT_MAX) {
    return t;
  }
  // One more row of 0 below the frame, outside the framed image: readers that load four bytes
  // at a pixel pair of its last row stay inside the buffer.
  cv::Mat padded;
  cv::copyMakeBorder(grey, padded, 1, 2, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat framed = padded.rowRange(0, padded.rows - 1);
  // Cell (i - 1, j - 1) has its top-left pixel at framed (i, j): compare it with its three
  // partners. Cells of the last framed row and column hold only outside pixels.
  const cv::Rect cells(0, 0, framed.cols - 1, framed.rows - 1);
  cv::Mat mixed = cv::Mat::zeros(framed.size(), CV_8UC1);
  cv::Mat part;
  for (const cv::Point shift : {cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
    cv::compare(framed(cells), framed(cells + shift), part, cv::CMP_NE);
    cv::bitwise_or(mixed(cells), part, mixed(cells));
  }
  const int n_mixed = cv::countNonZero(mixed);
  if (static_cast<double>(n_mixed) > max_mixed_share * static_cast<double>(cells.area())) return t;
  cv::threshold(mixed, mixed, 0, 1, cv::THRESH_BINARY);
  t.rows_ = grey.rows;
  t.cols_ = grey.cols;
  t.framed_ = framed;
  t.cell_pairs_.create(framed.rows - 1, 2 * framed.cols, CV_8UC1);
  for (int j = 0; j + 1 < framed.rows; ++j) {
    const uchar* top = framed.ptr<uchar>(j);
    const uchar* bottom = framed.ptr<uchar>(j + 1);
    uchar* pairs = t.cell_pairs_.ptr<uchar>(j);
    for (int i = 0; i < framed.cols; ++i) {
      pairs[2 * i] = top[i];
      pairs[2 * i + 1] = bottom[i];
    }
  }
  cv::integral(mixed, t.mixed_sum_, CV_32S);
  // integral() gives one more row and column than `mixed`: entry (j, i) sums the cells of
  // framed rows < j and columns < i, so the table is (rows + 3) x (cols + 3).
  auto bits = std::make_shared<MixedBits>();
  constexpr int kShift = MixedBits::kBlockShift;
  bits->words_per_row = (mixed.cols + 63) / 64;
  bits->words.assign(static_cast<size_t>(bits->words_per_row) * mixed.rows, 0);
  const int block_cols = (mixed.cols >> kShift) + 1, block_rows = (mixed.rows >> kShift) + 1;
  cv::Mat blocks = cv::Mat::zeros(block_rows, block_cols, CV_8UC1);
  for (int j = 0; j < mixed.rows; ++j) {
    const uchar* row = mixed.ptr<uchar>(j);
    uint64_t* words = &bits->words[static_cast<size_t>(j) * bits->words_per_row];
    for (int i = 0; i < mixed.cols; ++i) {
      if (row[i] == 0) continue;
      words[i >> 6] |= uint64_t{1} << (i & 63);
      blocks.at<uchar>(j >> kShift, i >> kShift) = 1;
    }
  }
  cv::Mat block_sum;
  cv::integral(blocks, block_sum, CV_32S);
  bits->blocks_per_row = block_sum.cols;
  bits->block_sum.assign(block_sum.begin<int>(), block_sum.end<int>());
  // The chessboard distance transform: two passes of the 3 x 3 neighbourhood are exact.
  const int cols = mixed.cols, rows = mixed.rows;
  std::vector<int> distance(static_cast<size_t>(cols) * rows);
  for (int j = 0; j < rows; ++j) {
    const uchar* row = mixed.ptr<uchar>(j);
    for (int i = 0; i < cols; ++i) distance[static_cast<size_t>(j) * cols + i] = row[i] ? 0 : 1 << 20;
  }
  auto relax = [&distance, cols, rows](int i, int j, int di, int dj) {
    const int ni = i + di, nj = j + dj;
    if (ni < 0 || nj < 0 || ni >= cols || nj >= rows) return;
    int& d = distance[static_cast<size_t>(j) * cols + i];
    d = std::min(d, distance[static_cast<size_t>(nj) * cols + ni] + 1);
  };
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      relax(i, j, -1, -1), relax(i, j, 0, -1), relax(i, j, 1, -1), relax(i, j, -1, 0);
    }
  }
  for (int j = rows - 1; j >= 0; --j) {
    for (int i = cols - 1; i >= 0; --i) {
      relax(i, j, 1, 1), relax(i, j, 0, 1), relax(i, j, -1, 1), relax(i, j, 1, 0);
    }
  }
  bits->distance_step = cols;
  bits->distance.resize(distance.size());
  for (int j = 0; j < rows; ++j) {
    const uchar* row = framed.ptr<uchar>(j);
    for (int i = 0; i < cols; ++i) {
      const int v = row[i];
      const int above = static_cast<int>(v > levels.low) | (static_cast<int>(v > levels.high) << 1);
      const int code = v == levels.low || v == levels.high ? 2 : above;
      const size_t k = static_cast<size_t>(j) * cols + i;
      bits->distance[k] = static_cast<uint8_t>(std::min(distance[k], MixedBits::kSaturated) |
                                               (code << MixedBits::kValueShift));
    }
  }
  t.mixed_bits_ = std::move(bits);
  return t;
}

int TemplateWarpTable::MixedCells(int cx0, int cy0, int cx1, int cy1) const {
  // Cell cx sits at framed column cx + 1; the sum over framed columns [a, b] is
  // S(., b + 1) - S(., a).
  const int a = cx0 + 1, b = cx1 + 2, c = cy0 + 1, d = cy1 + 2;
  const int* top = mixed_sum_.ptr<int>(c);
  const int* bottom = mixed_sum_.ptr<int>(d);
  return bottom[b] - bottom[a] - top[b] + top[a];
}

bool TemplateWarpTable::AnyMixedCellsFromBits(int i0, int j0, int i1, int j1) const {
  const MixedBits& m = *mixed_bits_;
  constexpr int kShift = MixedBits::kBlockShift;
  const int a = i0 >> kShift, b = (i1 >> kShift) + 1, c = j0 >> kShift, d = (j1 >> kShift) + 1;
  const int* top = &m.block_sum[static_cast<size_t>(c) * m.blocks_per_row];
  const int* bottom = &m.block_sum[static_cast<size_t>(d) * m.blocks_per_row];
  // The blocks cover the cells: none of them mixed, no cell is.
  if (bottom[b] - bottom[a] - top[b] + top[a] == 0) return false;
  const int w0 = i0 >> 6, w1 = i1 >> 6;
  const uint64_t first = ~uint64_t{0} << (i0 & 63);
  const uint64_t last = ~uint64_t{0} >> (63 - (i1 & 63));
  for (int j = j0; j <= j1; ++j) {
    const uint64_t* row = &m.words[static_cast<size_t>(j) * m.words_per_row];
    if (w0 == w1) {
      if (row[w0] & first & last) return true;
      continue;
    }
    uint64_t any = (row[w0] & first) | (row[w1] & last);
    for (int w = w0 + 1; w < w1; ++w) any |= row[w];
    if (any != 0) return true;
  }
  return false;
}

int WarpBlockWidth(cv::Size size) {
  const int block_height = std::min(16, size.height);
  return std::min(1024 / block_height, size.width);
}

cv::Point WarpSourcePosition(const std::array<double, 9>& m, int x, int y, int block_width) {
  cv::Point p;
  ForEachSourcePosition(m, block_width, y, x, x + 1, [&p](int, int sx, int sy) { p = {sx, sy}; });
  return p;
}

std::array<int, 4> BilinearWeights(int fraction_index) { return Weights().w[fraction_index]; }

uchar InterpolateAt(const TemplateWarpTable& table, int x_fixed, int y_fixed) {
  return Interpolate(table, x_fixed, y_fixed);
}

bool WarpKernelRunsHere(WarpKernel kernel) {
  switch (kernel) {
    case WarpKernel::kAvx512:
      return CpuCapabilityAllows(CpuCapability::kAvx512);
    case WarpKernel::kAvx2:
      return CpuCapabilityAllows(CpuCapability::kAvx2);
    default:
      return true;
  }
}

// Made once, under no static's guard: the CPU capability it asks is a making of its own
// (fork_registry.h).
WarpKernel FastestWarpKernel() {
  static std::atomic<const WarpKernel*> fastest{nullptr};
  return MadeOnce(fastest, [] {
    return new WarpKernel(WarpKernelRunsHere(WarpKernel::kAvx512) ? WarpKernel::kAvx512
                          : WarpKernelRunsHere(WarpKernel::kAvx2) ? WarpKernel::kAvx2
                                                                  : WarpKernel::kScalar);
  });
}

bool ExactTemplateWarpInverse(const TemplateWarpTable& table, const std::array<double, 9>& m,
                              cv::Size size, cv::Mat* warped, WarpKernel kernel) {
  if (table.empty() || size.width <= 0 || size.height <= 0 || !AllFinite(m)) return false;
  if (!WarpKernelRunsHere(kernel)) kernel = WarpKernel::kScalar;
  warped->create(size, CV_8UC1);
  cv::Mat out = *warped;
  const WarpContext c{table, m, WarpBlockWidth(size), out, ExactTileOf(kernel)};
  // Rows of tiles in bands on OpenCV's threads, as warpPerspective runs its own (one band,
  // inline, on one thread): every pixel depends on the map alone.
  const int tile_rows = (size.height + kCoarseTile - 1) / kCoarseTile;
  cv::parallel_for_(cv::Range(0, tile_rows), [&](const cv::Range& range) {
    for (int y = range.start * kCoarseTile; y < std::min(range.end * kCoarseTile, size.height);
         y += kCoarseTile) {
      for (int x = 0; x < size.width; x += kCoarseTile) {
        WarpTile(c, x, y, std::min(x + kCoarseTile, size.width),
                 std::min(y + kCoarseTile, size.height), kCoarseTile);
      }
    }
  }, std::max(1, std::min(cv::getNumThreads(), tile_rows)));
  return true;
}

bool ExactTemplateWarp(const TemplateWarpTable& table, const cv::Mat& homography, cv::Size size,
                       cv::Mat* warped) {
  if (table.empty() || size.width <= 0 || size.height <= 0) return false;
  if ((homography.type() != CV_32F && homography.type() != CV_64F) || homography.rows != 3 ||
      homography.cols != 3) {
    return false;
  }
  // As warpPerspective does: the matrix in doubles, inverted with the default method.
  cv::Mat m(3, 3, CV_64F);
  homography.convertTo(m, CV_64F);
  cv::invert(m, m);
  std::array<double, 9> inverse;
  for (int i = 0; i < 9; ++i) inverse[i] = m.at<double>(i / 3, i % 3);
  return ExactTemplateWarpInverse(table, inverse, size, warped);
}

int DirectSourceX(const std::array<double, 9>& m, int x, int y) {
  double w = m[6] * x + m[7] * y + m[8];
  w = w ? kTabSize / w : 0;
  return cvRound(ClampToInt((m[0] * x + m[1] * y + m[2]) * w));
}

std::array<double, 9> TuneTiedInverseMap(const TemplateWarpTable& table,
                                         std::array<double, 9> m, cv::Point pixel,
                                         cv::Size size) {
  const int block_width = WarpBlockWidth(size);
  if (pixel.x < block_width || pixel.x % block_width == 0) {
    throw std::runtime_error("the tie pixel must lie inside a block past the first");
  }
  // Aim the block-origin sum at the nearest half step of 1/32 pixel and walk the translation
  // entry around that aim; where the two sums round alike all the way, nudge the column
  // coefficient (which changes how its products round) and aim again.
  const int xb = pixel.x - pixel.x % block_width;
  for (int trial = 0; trial < 256; ++trial) {
    std::array<double, 9> tuned = m;
    tuned[0] = m[0] + trial * 0x1p-36;
    const double sum = tuned[0] * xb + tuned[1] * pixel.y + tuned[2] + tuned[0] * (pixel.x - xb);
    const double half_step = (std::floor(sum * kTabSize) + 0.5) / kTabSize;
    const double aim = tuned[2] + (half_step - sum);
    for (int i = 0; i < 512; ++i) {
      // 0, +1, -1, +2, -2, ... ulps from the aim.
      double c = aim;
      for (int k = 0; k < (i + 1) / 2; ++k) c = std::nextafter(c, i % 2 ? HUGE_VAL : -HUGE_VAL);
      tuned[2] = c;
      const cv::Point rule = WarpSourcePosition(tuned, pixel.x, pixel.y, block_width);
      const int direct = DirectSourceX(tuned, pixel.x, pixel.y);
      if (rule.x != direct &&
          InterpolateAt(table, rule.x, rule.y) != InterpolateAt(table, direct, rule.y)) {
        return tuned;
      }
    }
  }
  throw std::runtime_error("no rounding tie found near the given map");
}

namespace {

// A small template of the kind the pitch template is: ground, lines, a dark patch, ground up
// to its border.
cv::Mat GuardTemplate() {
  cv::Mat t(61, 97, CV_8UC1, cv::Scalar(90));
  cv::rectangle(t, {0, 0}, {96, 60}, cv::Scalar(255), 2);
  cv::line(t, {48, 0}, {48, 60}, cv::Scalar(255), 2);
  cv::circle(t, {48, 30}, 12, cv::Scalar(255), 2);
  cv::line(t, {5, 50}, {40, 8}, cv::Scalar(200), 3);
  cv::rectangle(t, {70, 40}, {85, 52}, cv::Scalar(0), cv::FILLED);
  return t;
}

bool SameAsOpenCv(const cv::Mat& grey, const TemplateWarpTable& table, const cv::Mat& matrix,
                  cv::Size size, bool inverse) {
  cv::Mat ours, theirs;
  if (inverse) {
    std::array<double, 9> m;
    for (int i = 0; i < 9; ++i) m[i] = matrix.at<double>(i / 3, i % 3);
    if (!ExactTemplateWarpInverse(table, m, size, &ours)) return false;
    cv::warpPerspective(grey, theirs, matrix, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  } else {
    if (!ExactTemplateWarp(table, matrix, size, &ours)) return false;
    cv::warpPerspective(grey, theirs, matrix, size);
  }
  return cv::countNonZero(ours != theirs) == 0;
}

bool CheckAgainstOpenCv() {
  const cv::Mat grey = GuardTemplate();
  // The levels class values only; the warp checked is the same for any.
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, WarpValueLevels{});
  // A tilted view, a view whose horizon crosses the frame, and a frame lower than a block.
  const cv::Mat views[] = {
      (cv::Mat_<double>(3, 3) << 1.9, 0.35, 12.5, -0.12, 1.1, 20.25, 0.0004, 0.0021, 1.0),
      (cv::Mat_<double>(3, 3) << 1.3, 0.2, 30.0, 0.05, -0.4, 60.0, 0.001, -0.02, 1.0),
      (cv::Mat_<double>(3, 3) << 0.71, -0.2, 3.3, 0.1, 0.23, 1.7, 0.0003, 0.001, 1.0),
  };
  const cv::Size sizes[] = {{160, 90}, {160, 90}, {67, 9}};
  for (int i = 0; i < 3; ++i) {
    if (!SameAsOpenCv(grey, table, views[i], sizes[i], false)) return false;
  }
  // A tie: columns alternating 0 and 255 make every 1/32 step of X visible.
  cv::Mat stripes(64, 64, CV_8UC1);
  for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo(x % 2 ? 255 : 0);
  const TemplateWarpTable stripes_table =
      TemplateWarpTable::FromGrey(stripes, WarpValueLevels{}, 1.0);
  const cv::Size size(200, 20);
  const std::array<double, 9> tuned = TuneTiedInverseMap(
      stripes_table, {0.3, 0.0, 5.3, 0.0, 0.37, 10.3, 0.0, 0.0, 1.0}, {165, 7}, size);
  return SameAsOpenCv(stripes, stripes_table, cv::Mat(3, 3, CV_64F, const_cast<double*>(tuned.data())),
                      size, true);
}

}  // namespace

bool ExactWarpAgreesWithOpenCv() {
  static std::atomic<KeptValue<bool>*> made{nullptr};
  return MadeOnce(made, [] { return new KeptValue<bool>; }).Once([] {
    NoHostCode barred;
    bool ok = false;
    try {
      ok = CheckAgainstOpenCv();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      LogLater(LogLevel::kDebug,
               "template warp: OpenCV computes warpPerspective differently; using it directly");
    }
    return ok;
  });
}

}  // namespace mivra

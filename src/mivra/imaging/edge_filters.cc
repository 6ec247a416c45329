#include "mivra/imaging/edge_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "mivra/imaging/scratch.h"

namespace mivra {

namespace {

// ---- Canny ----------------------------------------------------------------------------------

// OpenCV's tan(22.5 degrees) in 15 fractional bits.
constexpr int kTan22 = 13573;

// Map values, as OpenCV's: 0 a candidate (non-maximum-suppressed, above the low threshold),
// 1 no edge, 2 an edge.
constexpr uchar kCandidate = 0, kNoEdge = 1, kEdge = 2;

// One row of the 3 x 3 Sobel derivatives (BORDER_REPLICATE) from the rows above, at and below
// (the row itself standing in for a missing neighbour). `padded` holds cols + 2 entries: the
// row's end pixels replicated. Exact integer sums, the same whatever their order.
struct SobelRows {
  std::vector<short> above, here, below;  // padded copies, cols + 2
  std::vector<short> smooth, diff;        // vertical [1 2 1] and [-1 0 1], cols + 2

  explicit SobelRows(int cols) : above(cols + 2), here(cols + 2), below(cols + 2),
                                 smooth(cols + 2), diff(cols + 2) {}

  static void Pad(const uchar* row, int cols, short* padded) {
    padded[0] = row[0];
    for (int j = 0; j < cols; ++j) padded[j + 1] = row[j];
    padded[cols + 1] = row[cols - 1];
  }

  void Compute(const cv::Mat& src, int i, short* dx, short* dy) {
    const int cols = src.cols;
    Pad(src.ptr<uchar>(std::max(i - 1, 0)), cols, above.data());
    Pad(src.ptr<uchar>(i), cols, here.data());
    Pad(src.ptr<uchar>(std::min(i + 1, src.rows - 1)), cols, below.data());
    const int n = cols + 2;
    for (int j = 0; j < n; ++j) {
      smooth[j] = static_cast<short>(above[j] + 2 * here[j] + below[j]);
      diff[j] = static_cast<short>(below[j] - above[j]);
    }
    for (int j = 0; j < cols; ++j) {
      dx[j] = static_cast<short>(smooth[j + 2] - smooth[j]);
      dy[j] = static_cast<short>(diff[j] + 2 * diff[j + 1] + diff[j + 2]);
    }
  }
};

void Magnitudes(const short* dx, const short* dy, int cols, short* mag) {
  int j = 0;
#if CV_SIMD128 || CV_SIMD128_CPP
  for (; j + 8 <= cols; j += 8) {
    const cv::v_int16x8 x = cv::v_load(dx + j), y = cv::v_load(dy + j);
    cv::v_store(mag + j, cv::v_reinterpret_as_s16(cv::v_abs(x) + cv::v_abs(y)));
  }
#endif
  for (; j < cols; ++j) mag[j] = static_cast<short>(std::abs(dx[j]) + std::abs(dy[j]));
}

// OpenCV's non-maximum suppression of one pixel: which of its neighbours along the gradient
// direction it must exceed (the second one only equal on the horizontal and vertical axes).
inline uchar SuppressPixel(int m, short xs, short ys, const short* prev, const short* cur,
                           const short* next, int j, int low, int high) {
  if (m > low) {
    const int x = std::abs(xs);
    const int y = std::abs(ys) << 15;
    const int tg22x = x * kTan22;
    bool keep;
    if (y < tg22x) {
      keep = m > cur[j - 1] && m >= cur[j + 1];
    } else if (y > tg22x + (x << 16)) {
      keep = m > prev[j] && m >= next[j];
    } else {
      const int s = (xs ^ ys) < 0 ? -1 : 1;
      keep = m > prev[j - s] && m > next[j + s];
    }
    if (keep) return m > high ? kEdge : kCandidate;
  }
  return kNoEdge;
}

// Row i of the map from the magnitudes of rows i - 1, i, i + 1 (each with a 0 entry before
// and after) and row i's derivatives; the edges of the row are pushed on `stack`.
void SuppressRow(const short* dx, const short* dy, const short* prev, const short* cur,
                 const short* next, int cols, int low, int high, uchar* map,
                 std::vector<uchar*>* stack) {
  int j = 0;
#if CV_SIMD128 || CV_SIMD128_CPP
  using cv::v_int16x8;
  using cv::v_int32x4;
  const v_int16x8 v_low = cv::v_setall_s16(static_cast<short>(low));
  const v_int16x8 v_high = cv::v_setall_s16(static_cast<short>(high));
  const v_int16x8 v_tan22 = cv::v_setall_s16(static_cast<short>(kTan22));
  const v_int16x8 zero = cv::v_setzero_s16();
  const v_int16x8 v_candidate = cv::v_setall_s16(kCandidate);
  const v_int16x8 v_no_edge = cv::v_setall_s16(kNoEdge);
  const v_int16x8 v_edge = cv::v_setall_s16(kEdge);
  for (; j + 8 <= cols; j += 8) {
    const v_int16x8 m = cv::v_load(cur + j);
    const v_int16x8 above_low = m > v_low;
    if (!cv::v_check_any(above_low)) {
      cv::v_store_low(map + j, cv::v_pack_u(v_no_edge, v_no_edge));
      continue;
    }
    const v_int16x8 xs = cv::v_load(dx + j), ys = cv::v_load(dy + j);
    const v_int16x8 ax = cv::v_reinterpret_as_s16(cv::v_abs(xs));
    const v_int16x8 ay = cv::v_reinterpret_as_s16(cv::v_abs(ys));
    // The direction tests in 32 bits, as OpenCV's (y << 15 against x * tan 22.5, and against
    // that plus x << 16 for tan 67.5).
    v_int32x4 tg_lo, tg_hi, ax_lo, ax_hi, ay_lo, ay_hi;
    cv::v_mul_expand(ax, v_tan22, tg_lo, tg_hi);
    cv::v_expand(ax, ax_lo, ax_hi);
    cv::v_expand(ay, ay_lo, ay_hi);
    ay_lo = cv::v_shl<15>(ay_lo);
    ay_hi = cv::v_shl<15>(ay_hi);
    const v_int16x8 horizontal = cv::v_pack(ay_lo < tg_lo, ay_hi < tg_hi);
    const v_int16x8 vertical = cv::v_pack(ay_lo > tg_lo + cv::v_shl<16>(ax_lo),
                                          ay_hi > tg_hi + cv::v_shl<16>(ax_hi));
    const v_int16x8 falling = (xs ^ ys) < zero;  // s = -1
    const v_int16x8 keep_h = (m > cv::v_load(cur + j - 1)) & (m >= cv::v_load(cur + j + 1));
    const v_int16x8 keep_v = (m > cv::v_load(prev + j)) & (m >= cv::v_load(next + j));
    const v_int16x8 keep_rising = (m > cv::v_load(prev + j - 1)) & (m > cv::v_load(next + j + 1));
    const v_int16x8 keep_falling = (m > cv::v_load(prev + j + 1)) & (m > cv::v_load(next + j - 1));
    const v_int16x8 keep_d = cv::v_select(falling, keep_falling, keep_rising);
    const v_int16x8 keep =
        above_low & cv::v_select(horizontal, keep_h, cv::v_select(vertical, keep_v, keep_d));
    const v_int16x8 strong = keep & (m > v_high);
    const v_int16x8 value = cv::v_select(keep, cv::v_select(strong, v_edge, v_candidate), v_no_edge);
    cv::v_store_low(map + j, cv::v_pack_u(value, value));
    if (cv::v_check_any(strong)) {
      for (int k = j; k < j + 8; ++k) {
        if (map[k] == kEdge) stack->push_back(map + k);
      }
    }
  }
#endif
  for (; j < cols; ++j) {
    map[j] = SuppressPixel(cur[j], dx[j], dy[j], prev, cur, next, j, low, high);
    if (map[j] == kEdge) stack->push_back(map + j);
  }
}

// Bands of rows for OpenCV's threads (one, inline, when it runs on one thread; the
// post-processing sets it so, and runs its own threads).
int BandCount(int rows, int min_rows) {
  return std::max(1, std::min(cv::getNumThreads(), rows / min_rows));
}

// Rows [r0, r1) of the map (image row i at framed row i + 1), each row's edges pushed on
// `stack`. Every row depends on the image alone, so bands can run at once.
void SuppressRows(const cv::Mat& src, int low, int high, int r0, int r1, cv::Mat& framed,
                  std::vector<uchar*>* stack) {
  const int rows = src.rows, cols = src.cols;
  // Magnitudes of the rows above, at and below, each with a 0 before and after (OpenCV's
  // suppression sees 0 past every border); the derivatives of the current and next row.
  const int padded = cols + 2;
  std::vector<short> mags(3 * padded, 0), grads(4 * cols);
  short* prev = mags.data() + 1;
  short* cur = prev + padded;
  short* next = cur + padded;
  short *dx = grads.data(), *dy = dx + cols, *dx_next = dy + cols, *dy_next = dx_next + cols;
  SobelRows sobel(cols);
  if (r0 > 0) {
    sobel.Compute(src, r0 - 1, dx, dy);
    Magnitudes(dx, dy, cols, prev);
  }
  sobel.Compute(src, r0, dx, dy);
  Magnitudes(dx, dy, cols, cur);
  for (int i = r0; i < r1; ++i) {
    if (i + 1 < rows) {
      sobel.Compute(src, i + 1, dx_next, dy_next);
      Magnitudes(dx_next, dy_next, cols, next);
    } else {
      std::fill(next, next + cols, 0);
    }
    uchar* map = framed.ptr<uchar>(i + 1);
    map[0] = kNoEdge;
    map[cols + 1] = kNoEdge;
    SuppressRow(dx, dy, prev, cur, next, cols, low, high, map + 1, stack);
    std::swap(prev, cur);
    std::swap(cur, next);
    std::swap(dx, dx_next);
    std::swap(dy, dy_next);
  }
}

// Walks the edges on `stack`: every candidate neighbour in [lo, hi) becomes an edge and is
// walked in turn; `walked` sees every edge taken off the stack.
template <typename Walked>
void Hysteresis(std::vector<uchar*>* stack, ptrdiff_t step, const uchar* lo, const uchar* hi,
                Walked&& walked) {
  while (!stack->empty()) {
    uchar* m = stack->back();
    stack->pop_back();
    walked(m);
    for (uchar* q : {m - step - 1, m - step, m - step + 1, m - 1, m + 1, m + step - 1, m + step,
                     m + step + 1}) {
      if (q >= lo && q < hi && *q == kCandidate) {
        *q = kEdge;
        stack->push_back(q);
      }
    }
  }
}

void FastCanny(const cv::Mat& src, int low, int high, cv::Mat* edges) {
  const int rows = src.rows, cols = src.cols;
  // The map framed by one row and column of "no edge" on each side.
  cv::Mat framed = ThreadScratch(ScratchSlot::kEdgeMap, cv::Size(cols + 2, rows + 2), CV_8UC1);
  const ptrdiff_t step = static_cast<ptrdiff_t>(framed.step[0]);
  framed.row(0).setTo(kNoEdge);
  framed.row(rows + 1).setTo(kNoEdge);
  const int bands = BandCount(rows, 16);
  std::vector<std::vector<uchar*>> stacks(bands);
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int r0 = static_cast<int>(static_cast<long long>(rows) * b / bands);
      const int r1 = static_cast<int>(static_cast<long long>(rows) * (b + 1) / bands);
      stacks[b].reserve(static_cast<size_t>(r1 - r0) * 16);
      SuppressRows(src, low, high, r0, r1, framed, &stacks[b]);
    }
  }, bands);
  // Hysteresis: every candidate 8-connected to an edge becomes one, whichever is reached
  // first, so the walk can be cut anywhere. Each band walks its own rows (reading and writing
  // nothing else); the edges of its first and last row are walked again afterwards, on one
  // thread and across the bands. The frame's "no edge" keeps the walk inside.
  std::vector<std::vector<uchar*>> boundary(bands);
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int r0 = static_cast<int>(static_cast<long long>(rows) * b / bands);
      const int r1 = static_cast<int>(static_cast<long long>(rows) * (b + 1) / bands);
      const uchar* lo = framed.ptr<uchar>(r0 + 1);
      const uchar* hi = framed.ptr<uchar>(r1 + 1);
      const uchar* first_end = lo + step;  // past the band's first row
      const uchar* last_begin = hi - step;
      Hysteresis(&stacks[b], step, lo, hi, [&](uchar* m) {
        if (bands > 1 && (m < first_end || m >= last_begin)) boundary[b].push_back(m);
      });
    }
  }, bands);
  std::vector<uchar*>& stack = boundary[0];
  for (int b = 1; b < bands; ++b) stack.insert(stack.end(), boundary[b].begin(), boundary[b].end());
  Hysteresis(&stack, step, framed.ptr<uchar>(0), framed.ptr<uchar>(rows + 1) + step,
             [](uchar*) {});
  cv::compare(framed(cv::Rect(1, 1, cols, rows)), kEdge, *edges, cv::CMP_EQ);
}

// ---- Top-hat -------------------------------------------------------------------------------

struct MinOp {
  static constexpr uchar kIdentity = 255;  // OpenCV's border for an erosion takes no part
  static uchar Apply(uchar a, uchar b) { return std::min(a, b); }
#if CV_SIMD128 || CV_SIMD128_CPP
  static cv::v_uint8x16 Apply(const cv::v_uint8x16& a, const cv::v_uint8x16& b) {
    return cv::v_min(a, b);
  }
#endif
};

struct MaxOp {
  static constexpr uchar kIdentity = 0;  // nor does a dilation's
  static uchar Apply(uchar a, uchar b) { return std::max(a, b); }
#if CV_SIMD128 || CV_SIMD128_CPP
  static cv::v_uint8x16 Apply(const cv::v_uint8x16& a, const cv::v_uint8x16& b) {
    return cv::v_max(a, b);
  }
#endif
};

// a[i] = op(a[i], b[i]) for i in [0, n). `b` may be `a` shifted forward: every vector of b is
// read before the same positions of a are written.
template <typename Op>
void CombineInto(uchar* a, const uchar* b, int n) {
  int i = 0;
#if CV_SIMD128 || CV_SIMD128_CPP
  for (; i + 16 <= n; i += 16) cv::v_store(a + i, Op::Apply(cv::v_load(a + i), cv::v_load(b + i)));
#endif
  for (; i < n; ++i) a[i] = Op::Apply(a[i], b[i]);
}

// The shifts that turn values into the op over windows of k (odd, >= 1): 1, 2, 4, ... while
// the window doubles within k, then one overlapping step to k.
std::vector<int> WindowShifts(int k) {
  std::vector<int> shifts;
  int span = 1;
  while (2 * span <= k) {
    shifts.push_back(span);
    span *= 2;
  }
  if (span < k) shifts.push_back(k - span);
  return shifts;
}

// Each row of `image` in place: pixel x becomes the op over [x - r, x + r], pixels past the
// border taking no part. Rows in bands on OpenCV's threads.
template <typename Op>
void RowWindows(cv::Mat& image, int k, const std::vector<int>& shifts) {
  const int r = k / 2, cols = image.cols;
  const int bands = BandCount(image.rows, 8);
  cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
    std::vector<uchar> padded(cols + 2 * r);
    for (int y = range.start; y < range.end; ++y) {
      uchar* row = image.ptr<uchar>(y);
      std::fill(padded.begin(), padded.begin() + r, Op::kIdentity);
      std::copy(row, row + cols, padded.begin() + r);
      std::fill(padded.begin() + r + cols, padded.end(), Op::kIdentity);
      int n = cols + 2 * r;
      for (int s : shifts) {
        n -= s;  // positions past n - s hold nothing the outputs read
        CombineInto<Op>(padded.data(), padded.data() + s, n);
      }
      std::copy(padded.begin(), padded.begin() + cols, row);
    }
  }, bands);
}

// Each column of `image` in place, as RowWindows does for rows: strips of columns copied into
// a buffer framed by r rows of the identity above and below; strips on OpenCV's threads.
template <typename Op>
void ColumnWindows(cv::Mat& image, int k, const std::vector<int>& shifts) {
  constexpr int kStrip = 128;
  const int r = k / 2, rows = image.rows;
  const int height = rows + 2 * r;
  const int strips = (image.cols + kStrip - 1) / kStrip;
  cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
    std::vector<uchar> strip(static_cast<size_t>(height) * kStrip);
    for (int x0 = range.start * kStrip; x0 < std::min(range.end * kStrip, image.cols);
         x0 += kStrip) {
      const int w = std::min(kStrip, image.cols - x0);
      auto at = [&](int i) { return strip.data() + static_cast<size_t>(i) * w; };
      std::fill(at(0), at(r), Op::kIdentity);
      std::fill(at(r + rows), at(height), Op::kIdentity);
      for (int y = 0; y < rows; ++y) std::copy_n(image.ptr<uchar>(y) + x0, w, at(r + y));
      int n = height;
      for (int s : shifts) {
        n -= s;
        for (int i = 0; i < n; ++i) CombineInto<Op>(at(i), at(i + s), w);
      }
      for (int y = 0; y < rows; ++y) std::copy_n(at(y), w, image.ptr<uchar>(y) + x0);
    }
  }, BandCount(strips, 1));
}

}  // namespace

void RectTopHat(const cv::Mat& grey, int k, cv::Mat* tophat) {
  // A window past 255 pixels is beyond what the detector uses; OpenCV takes it. OpenCV's
  // morphology reads the pixels past a view's edges, so views go to it too.
  if (grey.type() != CV_8UC1 || grey.dims != 2 || grey.empty() || grey.isSubmatrix() || k < 1 ||
      k % 2 == 0 || k > 255 || grey.data == tophat->data) {
    cv::morphologyEx(grey, *tophat, cv::MORPH_TOPHAT,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    return;
  }
  // The opening: erosion then dilation, each a row pass and a column pass.
  const std::vector<int> shifts = WindowShifts(k);
  cv::Mat opened = ThreadScratch(ScratchSlot::kOpening, grey.size(), CV_8UC1);
  grey.copyTo(opened);
  RowWindows<MinOp>(opened, k, shifts);
  ColumnWindows<MinOp>(opened, k, shifts);
  RowWindows<MaxOp>(opened, k, shifts);
  ColumnWindows<MaxOp>(opened, k, shifts);
  // The opening never exceeds the image: the difference does not saturate.
  cv::subtract(grey, opened, *tophat);
}

void CannyEdges(const cv::Mat& grey, double low_threshold, double high_threshold,
                cv::Mat* edges) {
  constexpr double kLargest = 1e9;  // far beyond any magnitude, well inside int
  if (grey.type() != CV_8UC1 || grey.dims != 2 || grey.empty() ||
      !(std::abs(low_threshold) <= kLargest) || !(std::abs(high_threshold) <= kLargest) ||
      grey.data == edges->data) {
    cv::Canny(grey, *edges, low_threshold, high_threshold);
    return;
  }
  if (low_threshold > high_threshold) std::swap(low_threshold, high_threshold);
  // Magnitudes lie in [0, 2040]: thresholds clamped to [-1, 2040] compare alike, and fit the
  // 16-bit lanes.
  const int low = std::clamp(cvFloor(low_threshold), -1, 2040);
  const int high = std::clamp(cvFloor(high_threshold), -1, 2040);
  FastCanny(grey, low, high, edges);
}

}  // namespace mivra

#include "mivra/imaging/regions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "mivra/imaging/scratch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mivra {

namespace {

using Run = MaskRuns::Run;

#if !defined(__SSE2__)
uint64_t Load64(const uchar* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool HasZeroByte(uint64_t v) {
  return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}
#endif

// The first column at or after x (x <= n) whose pixel is 0 (`zero`) or not 0 (!`zero`), n
// when there is none; whole blocks of the other kind are skipped at a step.
template <bool zero>
int NextPixel(const uchar* p, int x, int n) {
#if defined(__SSE2__)
  const __m128i zeros = _mm_setzero_si128();
  // 64 pixels at a step while none is of the kind sought (long runs, wide empty areas).
  while (x + 64 <= n) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p + x);
    const __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1);
    const __m128i v2 = _mm_loadu_si128(q + 2), v3 = _mm_loadu_si128(q + 3);
    // Lane by lane: the least of the four bytes is 0 when one is; their union is non-zero
    // when one is.
    const __m128i folded = zero ? _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3))
                                : _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    const unsigned zero_lanes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, zeros)));
    if (zero ? zero_lanes != 0 : zero_lanes != 0xFFFFu) break;
    x += 64;
  }
  while (x + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zeros)));
    if (!zero) bits ^= 0xFFFFu;
    if (bits != 0) return x + __builtin_ctz(bits);
    x += 16;
  }
#else
  if (zero) {
    while (x + 8 <= n && !HasZeroByte(Load64(p + x))) x += 8;
  } else {
    while (x + 8 <= n && Load64(p + x) == 0) x += 8;
  }
#endif
  while (x < n && (p[x] == 0) != zero) ++x;
  return x;
}

// Appends the runs of non-zero pixels of a row of n pixels.
void RowRuns(const uchar* p, int n, std::vector<Run>* runs) {
  int x = NextPixel<false>(p, 0, n);
  while (x < n) {
    const int end = NextPixel<true>(p, x + 1, n);
    runs->push_back({x, end - 1});
    x = end < n ? NextPixel<false>(p, end + 1, n) : n;
  }
}

class DisjointSets {
 public:
  // n sets, one element each; the storage is kept from earlier uses.
  void Reset(size_t n) {
    parent_.resize(n);
    for (size_t i = 0; i < n; ++i) parent_[i] = static_cast<int>(i);
  }
  int Find(int a) {
    while (parent_[static_cast<size_t>(a)] != a) {
      int& p = parent_[static_cast<size_t>(a)];
      p = parent_[static_cast<size_t>(p)];
      a = p;
    }
    return a;
  }
  // True when a and b were apart.
  bool Union(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return false;
    if (a < b) std::swap(a, b);
    parent_[static_cast<size_t>(a)] = b;
    return true;
  }
  size_t Bytes() const { return mivra::ScratchBytes(parent_); }

 private:
  std::vector<int> parent_;
};

// Joins the runs of one row (labels from `row_label`) with those of the row above
// (`above_label`) that touch them: with `diagonal`, runs whose columns come within one pixel
// (8-connectivity), else runs that share a column (4-connectivity). Returns the number of
// joins that merged two sets.
int JoinRows(const Run* above, int above_label, size_t n_above, const Run* row, int row_label,
             size_t n_row, bool diagonal, DisjointSets* sets) {
  const int reach = diagonal ? 1 : 0;
  int merged = 0;
  size_t j = 0;
  for (size_t i = 0; i < n_row; ++i) {
    while (j < n_above && above[j].e + reach < row[i].s) ++j;
    for (size_t k = j; k < n_above && above[k].s <= row[i].e + reach; ++k) {
      merged += sets->Union(above_label + static_cast<int>(k), row_label + static_cast<int>(i));
    }
  }
  return merged;
}

void RequireMask(const cv::Mat& mask) {
  if (mask.type() != CV_8UC1 || mask.dims != 2) {
    throw std::invalid_argument("regions: the mask must be CV_8UC1");
  }
}

// Joins every row's runs with those of the row above (row k's runs are runs[first[k],
// first[k + 1])), into `sets`, reset to one set per run. Returns the number of merges.
int JoinAllRows(const std::vector<Run>& runs, const std::vector<size_t>& first, bool diagonal,
                DisjointSets* sets) {
  sets->Reset(runs.size());
  int merged = 0;
  for (size_t k = 1; k + 1 < first.size(); ++k) {
    const size_t a = first[k - 1], b = first[k], c = first[k + 1];
    merged += JoinRows(runs.data() + a, static_cast<int>(a), b - a, runs.data() + b,
                       static_cast<int>(b), c - b, diagonal, sets);
  }
  return merged;
}

// This thread's working storage of the region queries, kept from call to call.
struct RegionScratch {
  DisjointSets fg, bg;
  std::vector<Run> gaps;
  std::vector<size_t> gap_first;
  struct Region {
    cv::Rect box;
    size_t first_run = 0;  // in raster order
    int row = 0;           // of first_run, counted from MaskRuns::top
    bool seen = false;
  };
  std::vector<Region> regions;
  MaskRuns runs;
};

size_t ScratchBytes(const RegionScratch& s) {
  return s.fg.Bytes() + s.bg.Bytes() + mivra::ScratchBytes(s.gaps) +
         mivra::ScratchBytes(s.gap_first) + mivra::ScratchBytes(s.regions) +
         mivra::ScratchBytes(s.runs);
}

RegionScratch& Scratch() {
  struct RegionQueries {};
  return ThreadScratchValue<RegionScratch, RegionQueries>();
}

// Appends to `out` the boxes of the outermost regions that pass `test`; with `first_only`,
// stops after one.
void OutermostBoxesWhere(const MaskRuns& r, const std::function<bool(const cv::Rect&)>& test,
                         bool first_only, std::vector<cv::Rect>* out) {
  RegionScratch& s = Scratch();
  const size_t rows = r.first.size() - 1;
  JoinAllRows(r.runs, r.first, true, &s.fg);
  // Each region's box, kept at its root's run.
  s.regions.assign(r.runs.size(), RegionScratch::Region{});
  for (size_t k = 0; k < rows; ++k) {
    const int y = r.top + static_cast<int>(k);
    for (size_t i = r.first[k]; i < r.first[k + 1]; ++i) {
      const Run& run = r.runs[i];
      RegionScratch::Region& region = s.regions[static_cast<size_t>(s.fg.Find(static_cast<int>(i)))];
      const cv::Rect box(run.s, y, run.e - run.s + 1, 1);
      if (!region.seen) {
        region.seen = true;
        region.box = box;
        region.first_run = i;
        region.row = static_cast<int>(k);
      } else {
        region.box |= box;
      }
    }
  }
  bool any = false;
  for (const RegionScratch::Region& region : s.regions) {
    if (region.seen && test(region.box)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  // The 0 pixels, 4-connected, with a frame of 0 around the rows (columns -1 and cols, a row
  // above and below): row k's gap i lies just before its run i, and one more gap ends the
  // row. Gap labels of row k start at gap_first[k + 1]; the frame's rows hold one gap each.
  // Rows outside [top, top + rows) hold no run: they join the frame, as these do.
  const int cols = r.cols;
  s.gaps.clear();
  s.gap_first.clear();
  s.gap_first.push_back(0);
  s.gaps.push_back({-1, cols});
  for (size_t k = 0; k < rows; ++k) {
    s.gap_first.push_back(s.gaps.size());
    int x = -1;
    for (size_t i = r.first[k]; i < r.first[k + 1]; ++i) {
      s.gaps.push_back({x, r.runs[i].s - 1});
      x = r.runs[i].e + 1;
    }
    s.gaps.push_back({x, cols});
  }
  s.gap_first.push_back(s.gaps.size());
  s.gaps.push_back({-1, cols});
  s.gap_first.push_back(s.gaps.size());
  JoinAllRows(s.gaps, s.gap_first, false, &s.bg);
  const int outside = s.bg.Find(0);
  // A region is outermost when the 0 pixel left of its first pixel in raster order (the
  // start of its outer border) lies in the outside.
  for (const RegionScratch::Region& region : s.regions) {
    if (!region.seen || !test(region.box)) continue;
    const size_t k = static_cast<size_t>(region.row);
    const size_t gap = s.gap_first[k + 1] + (region.first_run - r.first[k]);
    if (s.bg.Find(static_cast<int>(gap)) != outside) continue;
    out->push_back(region.box);
    if (first_only) return;
  }
}

}  // namespace

namespace {

// The runs of `rows` rows, row y's appended by row_runs(y, &runs), with their count and box.
template <typename RowRunsOf>
void ScanRows(int rows, int cols, RowRunsOf row_runs, MaskRuns* r) {
  r->runs.clear();
  r->first.clear();
  r->top = 0;
  r->cols = cols;
  r->count = 0;
  r->box = cv::Rect();
  int top = -1, bottom = -1, left = cols, right = -1;
  long long count = 0;
  for (int y = 0; y < rows; ++y) {
    const size_t before = r->runs.size();
    r->first.push_back(before);
    row_runs(y, &r->runs);
    const size_t after = r->runs.size();
    if (after == before) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, r->runs[before].s);
    right = std::max(right, r->runs[after - 1].e);
    for (size_t i = before; i < after; ++i) count += r->runs[i].e - r->runs[i].s + 1;
  }
  r->first.push_back(r->runs.size());
  if (top < 0) {
    r->first.assign(1, 0);
    return;
  }
  // Only the rows from the first to the last with a run.
  r->first.erase(r->first.begin() + bottom + 2, r->first.end());
  r->first.erase(r->first.begin(), r->first.begin() + top);
  r->top = top;
  r->count = count;
  r->box = cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

// The runs of a row of `n` words of bits (bit c % 64 of word c / 64 is column c): each run
// is found from its two ends by counting trailing bits, a word at a time.
void BitRowRuns(const uint64_t* words, int n, std::vector<Run>* runs) {
  int start = -1;  // of the run still open at the word's start
  for (int j = 0; j < n; ++j) {
    uint64_t v = words[j];
    const int base = j * 64;
    if (start >= 0) {
      if (v == ~uint64_t{0}) continue;
      const int e = __builtin_ctzll(~v);
      runs->push_back({start, base + e - 1});
      start = -1;
      v &= ~uint64_t{0} << e;
    }
    while (v != 0) {
      const int s = __builtin_ctzll(v);
      const uint64_t rest = ~v & (~uint64_t{0} << s);
      if (rest == 0) {
        start = base + s;
        break;
      }
      const int e = __builtin_ctzll(rest);
      runs->push_back({base + s, base + e - 1});
      v &= ~uint64_t{0} << e;
    }
  }
  if (start >= 0) runs->push_back({start, n * 64 - 1});
}

}  // namespace

void ScanMaskRuns(const cv::Mat& mask, MaskRuns* r) {
  RequireMask(mask);
  ScanRows(mask.rows, mask.cols,
           [&](int y, std::vector<Run>* runs) { RowRuns(mask.ptr<uchar>(y), mask.cols, runs); }, r);
}

void ScanBitRuns(const uint64_t* bits, size_t words_per_row, int rows, int cols, MaskRuns* r) {
  const int n = static_cast<int>(words_per_row);
  ScanRows(rows, cols,
           [&](int y, std::vector<Run>* runs) {
             BitRowRuns(bits + static_cast<size_t>(y) * words_per_row, n, runs);
           },
           r);
}

cv::Rect NonZeroBox(const cv::Mat& mask) {
  if (mask.type() != CV_8UC1 || mask.dims != 2) return cv::boundingRect(mask);
  MaskRuns& runs = Scratch().runs;
  ScanMaskRuns(mask, &runs);
  return runs.box;
}

int CountRegions(const MaskRuns& r) {
  DisjointSets& sets = Scratch().fg;
  return static_cast<int>(r.runs.size()) - JoinAllRows(r.runs, r.first, true, &sets);
}

int CountRegions(const cv::Mat& mask) {
  MaskRuns& runs = Scratch().runs;
  ScanMaskRuns(mask, &runs);
  return CountRegions(runs);
}

std::vector<cv::Rect> OutermostRegionBoxes(const cv::Mat& mask) {
  MaskRuns& runs = Scratch().runs;
  ScanMaskRuns(mask, &runs);
  std::vector<cv::Rect> boxes;
  OutermostBoxesWhere(runs, [](const cv::Rect&) { return true; }, false, &boxes);
  return boxes;
}

bool AnyOutermostRegionBox(const MaskRuns& runs, const std::function<bool(const cv::Rect&)>& test) {
  std::vector<cv::Rect> boxes;
  OutermostBoxesWhere(runs, test, true, &boxes);
  return !boxes.empty();
}

}  // namespace mivra

#include "mivra/projection/regions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace mivra {

namespace {

// [s, e], inclusive columns.
struct Run {
  int s;
  int e;
};

uint64_t Load64(const uchar* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool HasZeroByte(uint64_t v) {
  return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}

// Appends the runs of non-zero pixels of a row of n pixels, eight pixels at a step where
// they are all 0 or all non-zero.
void RowRuns(const uchar* p, int n, std::vector<Run>* runs) {
  int x = 0;
  while (x < n) {
    while (x + 8 <= n && Load64(p + x) == 0) x += 8;
    while (x < n && p[x] == 0) ++x;
    if (x >= n) break;
    const int s = x;
    while (x + 8 <= n && !HasZeroByte(Load64(p + x))) x += 8;
    while (x < n && p[x] != 0) ++x;
    runs->push_back({s, x - 1});
  }
}

class DisjointSets {
 public:
  int Add() {
    parent_.push_back(static_cast<int>(parent_.size()));
    return parent_.back();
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
  size_t size() const { return parent_.size(); }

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

// The runs of every row; row y's runs are runs[first[y], first[y + 1]).
struct MaskRuns {
  std::vector<Run> runs;
  std::vector<size_t> first;
};

MaskRuns RunsOf(const cv::Mat& mask) {
  MaskRuns r;
  r.first.reserve(static_cast<size_t>(mask.rows) + 1);
  for (int y = 0; y < mask.rows; ++y) {
    r.first.push_back(r.runs.size());
    RowRuns(mask.ptr<uchar>(y), mask.cols, &r.runs);
  }
  r.first.push_back(r.runs.size());
  return r;
}

// Joins every row's runs with those of the row above (row k's runs are runs[first[k],
// first[k + 1])), into `sets` made with one set per run. Returns the number of merges.
int JoinAllRows(const std::vector<Run>& runs, const std::vector<size_t>& first, bool diagonal,
                DisjointSets* sets) {
  for (size_t i = 0; i < runs.size(); ++i) sets->Add();
  int merged = 0;
  for (size_t k = 1; k + 1 < first.size(); ++k) {
    const size_t a = first[k - 1], b = first[k], c = first[k + 1];
    merged += JoinRows(runs.data() + a, static_cast<int>(a), b - a, runs.data() + b,
                       static_cast<int>(b), c - b, diagonal, sets);
  }
  return merged;
}

}  // namespace

int CountRegions(const cv::Mat& mask) {
  RequireMask(mask);
  const MaskRuns r = RunsOf(mask);
  DisjointSets sets;
  return static_cast<int>(r.runs.size()) - JoinAllRows(r.runs, r.first, true, &sets);
}

std::vector<cv::Rect> OutermostRegionBoxes(const cv::Mat& mask) {
  RequireMask(mask);
  const MaskRuns r = RunsOf(mask);
  const int rows = mask.rows, cols = mask.cols;
  DisjointSets fg;
  JoinAllRows(r.runs, r.first, true, &fg);
  // The 0 pixels, 4-connected, with a frame of 0 around the mask (columns -1 and cols, rows
  // -1 and rows): row y's gap i lies just before its run i, and one more gap ends the row.
  // Gap labels of row y start at gap_first[y + 1]; the frame's rows hold one gap each.
  std::vector<Run> gaps;
  std::vector<size_t> gap_first;
  gap_first.push_back(0);
  gaps.push_back({-1, cols});
  for (int y = 0; y < rows; ++y) {
    gap_first.push_back(gaps.size());
    int x = -1;
    for (size_t i = r.first[static_cast<size_t>(y)]; i < r.first[static_cast<size_t>(y) + 1]; ++i) {
      gaps.push_back({x, r.runs[i].s - 1});
      x = r.runs[i].e + 1;
    }
    gaps.push_back({x, cols});
  }
  gap_first.push_back(gaps.size());
  gaps.push_back({-1, cols});
  gap_first.push_back(gaps.size());
  DisjointSets bg;
  JoinAllRows(gaps, gap_first, false, &bg);
  const int outside = bg.Find(0);

  // Each region's box; a region is outermost when the 0 pixel left of its first pixel in
  // raster order (the start of its outer border) lies in the outside.
  struct Region {
    cv::Rect box;
    bool seen = false;
    bool outermost = false;
  };
  std::vector<Region> regions(r.runs.size());
  for (int y = 0; y < rows; ++y) {
    const size_t row_first = r.first[static_cast<size_t>(y)];
    for (size_t i = row_first; i < r.first[static_cast<size_t>(y) + 1]; ++i) {
      const Run& run = r.runs[i];
      Region& region = regions[static_cast<size_t>(fg.Find(static_cast<int>(i)))];
      const cv::Rect box(run.s, y, run.e - run.s + 1, 1);
      if (!region.seen) {
        region.seen = true;
        region.box = box;
        const size_t gap = gap_first[static_cast<size_t>(y) + 1] + (i - row_first);
        region.outermost = bg.Find(static_cast<int>(gap)) == outside;
      } else {
        region.box |= box;
      }
    }
  }
  std::vector<cv::Rect> boxes;
  for (const Region& region : regions) {
    if (region.seen && region.outermost) boxes.push_back(region.box);
  }
  return boxes;
}

}  // namespace mivra

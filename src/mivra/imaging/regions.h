// The regions of a mask, from its runs of non-zero pixels: the answers of OpenCV's region
// labelling and outer-contour tracing, at the cost of the runs instead of the pixels (a
// projected pitch has a few runs a row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

// The runs of non-zero pixels of a mask, row by row, with what one pass over them gives: the
// non-zero count and the bounding box (what countNonZero and boundingRect give).
struct MaskRuns {
  struct Run {
    int s;  // first and last column, inclusive
    int e;
  };
  std::vector<Run> runs;
  // Row top + k holds runs[first[k], first[k + 1]); rows before `top` and from
  // top + first.size() - 1 on hold none.
  std::vector<size_t> first;
  int top = 0;
  int cols = 0;  // the mask's width
  long long count = 0;
  cv::Rect box;  // empty when the mask has no non-zero pixel
};

// The storage these hold (a thread's kept scratch is bounded by it).
inline size_t ScratchBytes(const MaskRuns& runs) {
  return runs.runs.capacity() * sizeof(MaskRuns::Run) + runs.first.capacity() * sizeof(size_t);
}

// The runs of a CV_8UC1 2-D mask (views too) in one pass; `runs`' storage is reused.
// Throws std::invalid_argument for another type.
void ScanMaskRuns(const cv::Mat& mask, MaskRuns* runs);

// The same runs of a 0/1 mask held as bits: `rows` rows of `words_per_row` words, bit c % 64
// of word c / 64 of a row is column c, bits at or past `cols` are 0
// (words_per_row = (cols + 63) / 64).
void ScanBitRuns(const uint64_t* bits, size_t words_per_row, int rows, int cols, MaskRuns* runs);

// The bounding box of the non-zero pixels of a mask, as the box of their positions
// (findNonZero, then boundingRect of the points): empty when there is none. OpenCV's box of
// a CV_8UC1 mask image is not used: it misses pixels in the first bytes of rows that do not
// start on a 4-byte boundary. Other types go to cv::boundingRect (and its errors).
cv::Rect NonZeroBox(const cv::Mat& mask);

// Number of 8-connected regions of non-zero pixels of a CV_8UC1 mask: what
// cv::connectedComponents(mask, labels, 8) returns, less one (its background label).
// Throws std::invalid_argument for another type.
int CountRegions(const cv::Mat& mask);
int CountRegions(const MaskRuns& runs);

// The bounding boxes of the outermost regions of a CV_8UC1 mask: the 8-connected regions of
// non-zero pixels that lie in no hole of another region (a hole: 0 pixels, 4-connected, that
// no 4-connected path of 0 pixels links to the outside of the mask). These are the bounding
// boxes of the contours cv::findContours(mask, RETR_EXTERNAL, ...) gives, in no particular
// order. Throws std::invalid_argument for another type.
std::vector<cv::Rect> OutermostRegionBoxes(const cv::Mat& mask);

// True when some outermost region's box (as above, in the mask's coordinates) passes
// `test`. Which regions lie in a hole is only worked out when some region's box passes.
bool AnyOutermostRegionBox(const MaskRuns& runs, const std::function<bool(const cv::Rect&)>& test);

}  // namespace mivra

// Search of a frame's predicted line mask for the densest band of rows and of columns.
//
// Each band starts at a scanned row (column) and reaches towards one side by a length that
// grows with the distance from a fixed margin of 101 pixels: the perspective term, scaled by
// the template's y distance between keypoints 14 and 18. A band whose far side holds most of
// the line pixels is refused. Counts come from prefix sums over the rows and columns, which
// give the same integers (and so the same densities) as counting each band anew.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "mivra/projection/lines.h"
#include "mivra/sparse/source_keypoints.h"

namespace mivra {

// The fixed margin between a frame edge and the line of keypoints 18 and 26: the bands grow
// from it and the placement puts those keypoints on it.
constexpr int64_t kBandMargin = 101;

enum class BandDirection { kBottomToTop, kTopToBottom, kRightToLeft, kLeftToRight };

// "bottom_to_top", "top_to_bottom", "right_to_left", "left_to_right".
const char* BandDirectionName(BandDirection direction);

inline bool IsHorizontal(BandDirection d) {
  return d == BandDirection::kBottomToTop || d == BandDirection::kTopToBottom;
}

// One band: rows (columns) start to end - 1 when end > start, end to start - 1 when end <
// start. center = (start + end) // 2.
struct DenseStack {
  double density = 0.0;
  int64_t center = 0;
  int64_t start = 0;
  int64_t end = 0;
  BandDirection direction = BandDirection::kBottomToTop;
};

// Scan parameters of one orientation from the mask's extent along it (h for rows, w for
// columns); every product truncated toward zero.
struct ScanParams {
  int64_t step_size;        // max(2, min(3, max(1, int(n * 0.05)) // 4))
  int64_t start_min;        // int(n * 0.11)
  int64_t threshold_upper;  // int(n * 0.2)
  int64_t threshold_lower;  // int(n * 0.8)
  int64_t start_max;        // int(n * 0.89), the last start
};
ScanParams MakeScanParams(int64_t extent);

// Perspective term int(distance / float(delta) * 5). Throws ZeroDivisionError "float
// division by zero" for delta 0, ValueError for a NaN result.
int64_t PerspectiveTerm(int64_t distance, double delta);

// The orientation choice when both have a stack: horizontal when its density is at least
// 0.8 x the vertical one.
bool PreferHorizontal(double horizontal_density, double vertical_density);

struct BandSearchResult {
  std::optional<DenseStack> horizontal;
  std::optional<DenseStack> vertical;
  bool use_horizontal = false;  // meaningful when found()

  bool found() const { return horizontal.has_value() || vertical.has_value(); }
  const DenseStack& chosen() const { return use_horizontal ? *horizontal : *vertical; }
};

// Scans `predicted_lines` (2-D, 8-bit; a pixel > 0 is a line pixel): rows first, then
// columns, then chooses the orientation (horizontal when its density >= 0.8 x the
// vertical one). `frame_width` and `frame_height` set the far margins (they are the call's
// sizes, not the mask's). The y of source slots 13 and 17 is read at every start position,
// so a short list (IndexError) or equal y values (ZeroDivisionError) fail only when a start
// position exists. Throws ValueError when the mask is not 2-D 8-bit.
BandSearchResult SearchDenseBands(const cv::Mat& predicted_lines, int64_t frame_width,
                                  int64_t frame_height, const SourceKeypoints& source);

// The same search on a mask of `mask_size` whose line pixels are the bits of `lines` (every
// pixel outside `lines.box` is 0): the counts come from the bits alone, so the mask itself
// is never made. Throws std::invalid_argument when a non-empty box does not lie in the mask.
BandSearchResult SearchDenseBands(const BitImage& lines, cv::Size mask_size, int64_t frame_width,
                                  int64_t frame_height, const SourceKeypoints& source);

}  // namespace mivra

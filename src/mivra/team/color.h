// Appearance and position features of a player: the jersey window of a close-up crop, the
// 11-value colour signature of that window, and the box centre as shares of the frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "mivra/team/boxes.h"

namespace mivra {

// Window of the upper body of a close-up crop of h rows and w columns: rows [0, int(0.6 h)),
// columns [max(0, int(0.05 w)), min(w, int(0.95 w))). A crop under 10 rows or columns, or
// one that is no close-up (at most 100 rows and at most 12000 pixels), keeps the whole crop:
// the result is then empty.
struct JerseyWindow {
  int64_t row_begin = 0, row_end = 0, col_begin = 0, col_end = 0;
};
std::optional<JerseyWindow> JerseyWindowOf(int64_t h, int64_t w);

// Colour signature of a BGR region (8-bit, or any depth OpenCV's HSV and LAB conversions
// take): mean and population deviation of H, S, V (each / 255), of L and a (each / 255),
// computed in single precision in pixel order, then the dominant hue (lower edge of the
// fullest of 36 bins of width 5 over [0, 180], the earliest on a tie) / 180. Throws
// cv::Exception when the conversions refuse the region.
std::array<double, 11> ColorSignature(const cv::Mat& region);

// Centre of a box as shares of the frame size; 0.5 on an axis whose size is not positive.
std::pair<double, double> SpatialPosition(const Box& box, int64_t frame_width,
                                          int64_t frame_height);

}  // namespace mivra

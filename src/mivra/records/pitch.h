// The fixed model of the pitch: 32 numbered keypoints of the painted lines in template units
// (x to the right, y downwards; x 5 to 1045, y 5 to 675), the slots of the four corners, and
// the second table the sparse keypoints start from.
#pragma once

#include <array>

#include <opencv2/core/types.hpp>

namespace mivra {

constexpr int kNumPitchKeypoints = 32;

// List slots (keypoint number minus 1) of the pitch corners.
constexpr int kCornerTopLeft = 0;
constexpr int kCornerBottomLeft = 5;
constexpr int kCornerTopRight = 24;
constexpr int kCornerBottomRight = 29;
// The corners once around the pitch outline, in the order the corner check reads them.
constexpr int kCornerSlots[4] = {kCornerBottomLeft, kCornerBottomRight, kCornerTopRight,
                                 kCornerTopLeft};

// Extent of the template keypoints before any template state is loaded.
constexpr int kTemplateMaxX = 1045;
constexpr int kTemplateMaxY = 675;

using PitchTable = std::array<cv::Point, kNumPitchKeypoints>;

// The template keypoints, slot = keypoint number - 1.
const PitchTable& TemplateKeypoints();

// (0, 0) everywhere except slots 14, 15, 30, 31.
const PitchTable& FootballKeypoints();

}  // namespace mivra

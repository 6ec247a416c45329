// The pitch template image of the test fixtures, for C++ tests: pixel for pixel the image that
// tests/fixtures/pitch.py draw_template_image() draws (checked by tests/host).
#pragma once

#include <opencv2/core.hpp>

#include "mivra/projection/homography.h"

namespace mivra {

// 680 x 1050 8-bit BGR: grey ground (90) everywhere, white (255) lines 3 px wide through the
// template keypoints (outline, centre line, penalty and goal areas, the centre circle as four
// quarter ellipses through its four keypoints, the penalty arcs); no spots.
cv::Mat DrawPitchTemplate();

// DrawPitchTemplate() in colour: its green channel raised by 40, saturating (grass
// (90, 130, 90), lines still white), as tests/fixtures colour_template_image() makes it.
cv::Mat GreenerPitchTemplate();

// The 32 template keypoints as core keypoints.
Keypoints TemplatePoints();

}  // namespace mivra

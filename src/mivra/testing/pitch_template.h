// The pitch template image of the test fixtures, for C++ tests: pixel for pixel the image that
// tests/fixtures/pitch.py draw_template_image() draws (checked by tests/host).
#pragma once

#include <opencv2/core.hpp>

namespace mivra {

// 680 x 1050 8-bit BGR: grey ground (90) everywhere, white (255) lines 3 px wide through the
// template keypoints (outline, centre line, penalty and goal areas, the centre circle as four
// quarter ellipses through its four keypoints, the penalty arcs); no spots.
cv::Mat DrawPitchTemplate();

}  // namespace mivra

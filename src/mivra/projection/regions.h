// The regions of a mask, from its runs of non-zero pixels: the answers of OpenCV's region
// labelling and outer-contour tracing, at the cost of the runs instead of the pixels (a
// projected pitch has a few runs a row).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

// Number of 8-connected regions of non-zero pixels of a CV_8UC1 mask: what
// cv::connectedComponents(mask, labels, 8) returns, less one (its background label).
// Throws std::invalid_argument for another type.
int CountRegions(const cv::Mat& mask);

// The bounding boxes of the outermost regions of a CV_8UC1 mask: the 8-connected regions of
// non-zero pixels that lie in no hole of another region (a hole: 0 pixels, 4-connected, that
// no 4-connected path of 0 pixels links to the outside of the mask). These are the bounding
// boxes of the contours cv::findContours(mask, RETR_EXTERNAL, ...) gives, in no particular
// order. Throws std::invalid_argument for another type.
std::vector<cv::Rect> OutermostRegionBoxes(const cv::Mat& mask);

}  // namespace mivra

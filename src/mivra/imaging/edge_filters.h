// The filters of the frame's line detection, pixel for pixel what OpenCV 4.6 gives, at less
// cost. Each is integer arithmetic (or a min/max) that OpenCV computes exactly, so a
// different order of the same operations gives the same pixels:
//   - Canny (aperture 3, L1 gradient): OpenCV's edge map is the set of non-maximum-suppressed
//     pixels above the low threshold that are 8-connected, through such pixels, to one above
//     the high threshold; which pixel is visited first does not change it. Its suppression
//     step is branch-heavy per pixel; here it runs on vectors, with OpenCV's own tests.
//   - The rectangular white top-hat: a min (then max) over a k x k window is a min over rows
//     of mins over columns, and a min over 2n values is a min of two overlapping mins over n,
//     so each pass costs a few vector operations per pixel instead of k.
// Both fall back to OpenCV itself for input they do not take.
#pragma once

#include <opencv2/core.hpp>

namespace mivra {

// cv::Canny(grey, *edges, low_threshold, high_threshold) with its defaults (aperture 3, L1
// gradient): a CV_8UC1 map of 0 and 255. Any input (type, size, thresholds) OpenCV takes gives
// its image; the fast path takes a non-empty CV_8UC1 image and finite thresholds, anything
// else goes to cv::Canny, which raises its own errors (cv::Exception). `edges` must not share
// storage with `grey`.
void CannyEdges(const cv::Mat& grey, double low_threshold, double high_threshold,
                cv::Mat* edges);

// cv::morphologyEx(grey, *tophat, MORPH_TOPHAT, k x k rectangle) with its defaults (anchor at
// the centre, pixels past the border taking no part): grey minus its opening. Any input OpenCV
// takes gives its image; the fast path takes a non-empty CV_8UC1 image that is not a view into
// a larger one (OpenCV reads past a view's edges) and an odd k in [1, 255], anything else goes
// to OpenCV. `tophat` must not share storage with `grey`.
void RectTopHat(const cv::Mat& grey, int k, cv::Mat* tophat);

}  // namespace mivra

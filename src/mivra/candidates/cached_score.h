// The score of a keypoint set from the template masks its pre-check warped: the share of
// expected line pixels on lines detected in the frame, after the coverage, extent, spread
// and stray-line rejections.
#pragma once

#include <opencv2/core.hpp>

#include "mivra/candidates/unreadable_entries.h"
#include "mivra/projection/frame_context.h"
#include "mivra/projection/homography.h"

namespace mivra {

// evaluate_keypoints_with_cached_data. The rules run on the mask values as given (host masks
// may hold values other than 0 and 1): bitwise and/or/not and sums of values. Prints
// "All keypoints are outside the frame" or "Keypoints spread too wide" on those rejections and
// "Error in cached keypoint evaluation: " + text when anything fails (masks of another size or
// type, a frame the line detection refuses, an unreadable keypoint entry once it is read);
// returns 0.0 for every rejection and failure. Throws nothing.
//
// `known_box`, when given, promises 0/1 masks whose non-zero pixels all lie in that box (the
// pre-check's ground box): the work then runs on the box the detected lines can reach, with
// the same result as on the whole frame.
double EvaluateKeypointsWithCachedData(const CandidateFrame& frame, const cv::Mat& mask_ground,
                                       const cv::Mat& mask_lines_expected,
                                       const Keypoints& frame_keypoints,
                                       const UnreadableEntries& unreadable = {},
                                       const cv::Rect* known_box = nullptr);

}  // namespace mivra

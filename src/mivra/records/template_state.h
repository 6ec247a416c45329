// The process-wide pitch template state as the core reads it, and the OpenCV set-up that
// post-processing runs once per process.
//
// The state itself lives with the host (the module's _TEMPLATE_* values); the binding layer
// copies it into a TemplateSnapshot at the start of a call, under the GIL, and the core works
// on the snapshot without the GIL.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/records/pitch.h"

namespace mivra {

struct TemplateSnapshot {
  // _TEMPLATE_KEYPOINTS: unset until the first post-processing run stores them.
  bool keypoints_loaded = false;
  std::vector<cv::Point2d> keypoints;  // template units, slot = keypoint number - 1
  // _TEMPLATE_IMAGE: empty until an image is stored. 8-bit BGR in the pipeline; the Mat may
  // point into memory owned by the host (see the binding's snapshot holder).
  cv::Mat image;
  // _TEMPLATE_MAX_X / _TEMPLATE_MAX_Y: the extent of the template keypoints.
  double max_x = kTemplateMaxX;
  double max_y = kTemplateMaxY;

  bool image_loaded() const { return !image.empty(); }
};

// Sets OpenCV's internal thread count to 1 for the whole process (our own pools do the
// parallel work). Throws what OpenCV throws.
void SetOpenCvSingleThreaded();

// The lines of OpenCV's build information that are printed after the thread set-up: when the
// text contains "CPU features", every line (split at '\n') that contains "CPU features" or
// "SIMD", stripped of surrounding white space, in order; otherwise none at all.
std::vector<std::string> OpenCvCpuInfoLines(const std::string& build_info);

}  // namespace mivra

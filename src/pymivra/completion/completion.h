// The keypoint completion binding (missing_keypoints.cc).
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra {

namespace py = pybind11;

// calculate_missing_keypoints(keypoints, frame_width=None, frame_height=None): a new list of
// 32 entries, the caller's first 32 (padded with (0, 0)) with the missing points the
// completion can place filled in; prints the completion's lines.
py::object CalculateMissingKeypoints(const py::args& args, const py::kwargs& kwargs);

}  // namespace pymivra

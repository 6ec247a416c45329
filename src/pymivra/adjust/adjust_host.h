// The host functions of keypoint adjustment.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra {

namespace py = pybind11;

// adjust_keypoints_to_avoid_invalid_mask(original_frame_number, frame_keypoints, frame=None,
// max_iterations=5, num_workers=None) -> (success, keypoints, score)
py::object AdjustKeypointsToAvoidInvalidMask(const py::args& args, const py::kwargs& kwargs);

// _validate_keypoints_corners(frame_keypoints, template_keypoints=None) -> bool
py::object ValidateKeypointsCorners(const py::args& args, const py::kwargs& kwargs);

// _adjust_keypoints_to_pass_validation(keypoints, frame_width=None, frame_height=None) -> list
py::object AdjustKeypointsToPassValidation(const py::args& args, const py::kwargs& kwargs);

// Keeps the module's projection function for the analysis's warning on unreadable entries.
void CaptureProjection(py::module_& m);

}  // namespace pymivra

// The sparse template keypoint bindings (sparse_keypoints.cc); the first is also called by
// other bindings.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra {

namespace py = pybind11;

// _generate_sparse_template_keypoints(frame_width, frame_height, frame_image=None) on host
// arguments: the template state read now, a new list of (x, y) int tuples.
py::object GenerateSparseTemplateKeypoints(const py::args& args, const py::kwargs& kwargs);

// _generate_basic_sparse_template_keypoints(frame_width, frame_height, frame_image=None):
// FOOTBALL_KEYPOINTS scaled to the frame, a new list of (x, y) int tuples.
py::object GenerateBasicSparseTemplateKeypoints(const py::args& args, const py::kwargs& kwargs);

}  // namespace pymivra

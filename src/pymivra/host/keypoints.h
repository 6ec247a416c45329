// Keypoint entries of host lists as core keypoints (doubles, later rounded to float32 the
// way numpy's float32 conversion rounds a host float).
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/projection/homography.h"

namespace pymivra::host {

namespace py = pybind11;

// float() of a coordinate (an int beyond the double range raises OverflowError "int too
// large to convert to float", a non-number TypeError), as numpy converts it.
double CoordinateAsDouble(py::handle value);

// An entry unpacked into exactly two coordinates (UnpackPair's messages), as doubles.
mivra::Keypoint KeypointFromHost(py::handle entry);

}  // namespace pymivra::host

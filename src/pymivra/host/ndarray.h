// NumPy arrays as cv::Mat without copying pixels.
#pragma once

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace pymivra::host {

namespace py = pybind11;

// A cv::Mat over the memory of a 2-D (one channel) or 3-D (channels last) NumPy array of
// uint8, int8, uint16, int16, int32, float32 or float64. Rows may be strided (a slice of a
// larger frame); an array whose pixels or channels are not packed is copied into a packed
// one first. The Mat is valid while `keep_alive` (set here) holds the array. Throws
// mivra::TypeError for an object that is no such array.
cv::Mat MatFromArray(py::handle obj, py::object& keep_alive);

}  // namespace pymivra::host

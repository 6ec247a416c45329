/*
 * Wraps NumPy pixels as a cv::Mat in three stages: dtype and dimension count are checked, an array
 * whose layout OpenCV cannot describe is replaced by a contiguous copy, and a Mat header is built
 * over the resulting memory. The Mat owns nothing, so the caller's keep_alive must outlive it.
 */
#include "pymivra/host/ndarray.h"

#include <pybind11/numpy.h>

#include <string>

#include "mivra/util/errors.h"

namespace pymivra::host {

namespace {

int DepthOf(const py::dtype& dt) {
  const char kind = dt.kind();
  const ssize_t size = dt.itemsize();
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  // Other dtypes, such as bool, int64 and float16, end here and are refused by the caller.
  return -1;
}

}  // namespace

cv::Mat MatFromArray(py::handle obj, py::object& keep_alive) {
  if (!py::isinstance<py::array>(obj)) {
    throw mivra::TypeError(std::string("expected a numpy array, got ") +
                           Py_TYPE(obj.ptr())->tp_name);
  }
  py::array arr = py::reinterpret_borrow<py::array>(obj);
  const int depth = DepthOf(arr.dtype());
  if (depth < 0 || arr.ndim() < 2 || arr.ndim() > 3) {
    throw mivra::TypeError("unsupported array: " + std::string(py::str(arr.dtype())) + " with " +
                           std::to_string(arr.ndim()) + " dimensions");
  }
  const ssize_t item = arr.itemsize();
  const int channels = arr.ndim() == 3 ? static_cast<int>(arr.shape(2)) : 1;
  // A 100-pixel-wide crop of a 640-wide uint8 BGR frame has strides (1920, 3, 1): 1920 >= 3 * 100,
  // so it is wrapped directly. A flipped view has a negative stride and is copied.
  const bool packed = arr.strides(1) == item * channels &&
                      (arr.ndim() == 2 || arr.strides(2) == item) && arr.strides(0) > 0 &&
                      arr.strides(0) >= arr.strides(1) * arr.shape(1);
  if (!packed) {
    arr = py::module_::import("numpy").attr("ascontiguousarray")(arr);
  }
  // After a copy this is the new array, so writes through the Mat no longer reach the caller's.
  keep_alive = arr;
  const int rows = static_cast<int>(arr.shape(0));
  const int cols = static_cast<int>(arr.shape(1));
  if (channels < 1 || channels > CV_CN_MAX) {
    throw mivra::TypeError("unsupported number of channels: " + std::to_string(channels));
  }
  const size_t step = rows > 0 ? static_cast<size_t>(arr.strides(0))
                               : static_cast<size_t>(cols) * channels * item;
  return cv::Mat(rows, cols, CV_MAKETYPE(depth, channels), const_cast<void*>(arr.data()),
                 step == 0 ? cv::Mat::AUTO_STEP : step);
}

}  // namespace pymivra::host

// Host arrays and cv::Mat, converted the way the host's cv2 converts them, so that an image
// handed to the module behaves as it would in the OpenCV call the module makes for it.
#pragma once

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <string>

namespace pymivra::host {

namespace py = pybind11;

// A Mat viewing a host object's data (no copy where the layout allows), with the object
// that owns the data; keep `owner` alive while `mat` is used (the GIL may be released).
struct HostMat {
  cv::Mat mat;
  py::object owner;
};

// Converts like cv2 does for a Mat argument: None -> empty Mat; an int or float -> a 4 x 1
// CV_64F scalar; a tuple of numbers -> an N x 1 CV_64F column; a numpy array of uint8, int8,
// uint16, int16, int32, float32 or float64 (int64/uint64 cast to int32) -> a Mat whose last
// axis is the channel axis when the array has 3 dimensions. On failure `error` gets cv2's
// text ("OpenCV(4.6.0) :-1: error: (-5:Bad argument) in function '<function>'\n> Overload
// resolution failed:\n>  - <reason>\n>  - Expected Ptr<cv::UMat> for argument '<arg>'\n")
// and false is returned. An H x W x 0 array is refused ("<arg> has 0 channels"): cv2 would
// view no data as 64 channels.
bool TryMatFromHost(py::handle obj, const char* function, const char* arg, HostMat* out,
                    std::string* error);

// TryMatFromHost that raises cv2.error with that text.
HostMat MatFromHost(py::handle obj, const char* function, const char* arg);

// numpy's type number of an array's dtype (11 float32, 12 float64, ...); -1 for an object
// that is not a numpy array.
int NumpyTypeNum(py::handle obj);

// Raises the host's cv2.error with `text`.
[[noreturn]] void RaiseCv2Error(const std::string& text);

// A numpy array owning `mat` (no copy): the Mat's dimensions (2 for an image), and a last
// axis for more than one channel, the dtype of the Mat's depth, as cv2 returns it.
py::object MatToHost(cv::Mat mat);

}  // namespace pymivra::host

/*
 * Converts host values to cv::Mat and back, following cv2's conventions and error texts. On the
 * way in, None, numbers and tuples are tried first, then numpy arrays, which are wrapped without
 * copying when their strides suit a Mat and copied otherwise. HostMat::owner keeps the wrapped
 * memory alive, so it must outlast each use of the Mat. Refusals come back as text, which
 * MatFromHost raises as cv2.error, while errors from the host's own conversions are thrown
 * directly. On the way out, the array takes over a Mat header that holds the pixels.
 */
#include "pymivra/host/arrays.h"

#include <pybind11/numpy.h>

#include <optional>
#include <vector>

namespace pymivra::host {

namespace {

// numpy type numbers (stable across numpy versions).
enum NpyType {
  // DepthOf has no case for kBool, so a bool array is refused as an unsupported data type.
  kBool = 0, kByte = 1, kUByte = 2, kShort = 3, kUShort = 4, kInt = 5, kUInt = 6, kLong = 7,
  kULong = 8, kFloat = 11, kDouble = 12,
};

constexpr int kMaxDims = 32;  // CV_MAX_DIM

// `reason` is the complaint about the Mat overload; the UMat line is fixed, since cv2 reports one
// line for each overload it tried.
std::string BadArgument(const char* function, const char* arg, const std::string& reason) {
  return std::string("OpenCV(") + CV_VERSION + ") :-1: error: (-5:Bad argument) in function '" +
         function + "'\n> Overload resolution failed:\n>  - " + reason +
         "\n>  - Expected Ptr<cv::UMat> for argument '" + arg + "'\n";
}

}  // namespace

int NumpyTypeNum(py::handle obj) {
  if (!py::isinstance<py::array>(obj)) return -1;
  return py::reinterpret_borrow<py::array>(obj).dtype().num();
}

void RaiseCv2Error(const std::string& text) {
  // The class is fetched from the cv2 module itself, so a host "except cv2.error" catches what is
  // raised here.
  py::object error = py::module_::import("cv2").attr("error");
  PyErr_SetString(error.ptr(), text.c_str());
  throw py::error_already_set();
}

namespace {

// None, a number and a tuple of numbers, as cv2 converts them; nothing for any other object.
std::optional<bool> TryScalarMat(py::handle obj, const char* function, const char* arg,
                                 HostMat* out, std::string* error) {
  // Three outcomes are kept apart: true is converted, false is refused with *error filled in, and
  // an empty optional sends the caller on to the array path.
  if (obj.is_none()) {
    out->mat = cv::Mat();
    return true;
  }
  if (PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
    // A bool is a host int as well, so True becomes 1.0. An int that doesn't fit a C long leaves
    // an OverflowError, which is thrown below.
    const double v = PyLong_Check(obj.ptr()) ? static_cast<double>(PyLong_AsLong(obj.ptr()))
                                             : PyFloat_AsDouble(obj.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    // Same layout as a cv::Scalar: the number 5 becomes the column (5, 0, 0, 0).
    out->mat = (cv::Mat_<double>(4, 1) << v, 0., 0., 0.);
    return true;
  }
  if (!PyTuple_Check(obj.ptr())) return std::nullopt;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj.ptr());
  // A tuple keeps its own length, without padding: (1, 2, 3) becomes a 3x1 column of doubles.
  cv::Mat m(static_cast<int>(n), 1, CV_64F);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(obj.ptr(), i);
    if (PyLong_Check(item)) {
      m.at<double>(static_cast<int>(i)) = static_cast<double>(PyLong_AsLong(item));
    } else if (PyFloat_Check(item)) {
      m.at<double>(static_cast<int>(i)) = PyFloat_AsDouble(item);
    } else {
      *error = BadArgument(function, arg, std::string(arg) + " is not a numerical tuple");
      return false;
    }
    // Tested for each item, so that a failed conversion isn't carried into the next host call.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  out->mat = m;
  return true;
}

// The Mat depth of a numpy type number (int64/uint64 are cast to int32: `needcast`); -1 for a
// type cv2 does not take.
int DepthOf(int typenum, bool* needcast) {
  *needcast = false;
  switch (typenum) {
    case kUByte: return CV_8U;
    case kByte: return CV_8S;
    case kUShort: return CV_16U;
    case kShort: return CV_16S;
    case kInt: return CV_32S;
    case kFloat: return CV_32F;
    case kDouble: return CV_64F;
    case kLong:
    case kULong:
      *needcast = true;
      return CV_32S;
    default:
      return -1;
  }
}

}  // namespace

bool TryMatFromHost(py::handle obj, const char* function, const char* arg, HostMat* out,
                    std::string* error) {
  // Holds the caller's object during the conversion; an accepted array replaces it at the end.
  out->owner = py::reinterpret_borrow<py::object>(obj);
  if (std::optional<bool> done = TryScalarMat(obj, function, arg, out, error)) return *done;
  if (!py::isinstance<py::array>(obj)) {
    *error = BadArgument(function, arg, std::string(arg) + " is not a numpy array, neither a scalar");
    return false;
  }
  py::array arr = py::reinterpret_borrow<py::array>(obj);
  const int typenum = arr.dtype().num();
  bool needcast = false;
  const int depth = DepthOf(typenum, &needcast);
  if (depth < 0) {
    *error = BadArgument(function, arg,
                         std::string(arg) + " data type = " + std::to_string(typenum) +
                             " is not supported");
    return false;
  }
  int ndims = static_cast<int>(arr.ndim());
  if (ndims >= kMaxDims) {
    *error = BadArgument(function, arg,
                         std::string(arg) + " dimensionality (=" + std::to_string(ndims) +
                             ") is too high");
    return false;
  }
  if (ndims == 3 && arr.shape(2) == 0) {
    // cv2 would make a Mat of 64 channels over no data; refuse it instead.
    *error = BadArgument(function, arg, std::string(arg) + " has 0 channels");
    return false;
  }
  const size_t elemsize = CV_ELEM_SIZE1(depth);
  bool needcopy = needcast;
  // The last axis of a 3-D array becomes channels only if a Mat can hold that many; otherwise it
  // stays an ordinary dimension.
  const bool multichannel = ndims == 3 && arr.shape(2) <= CV_CN_MAX;
  // A Mat needs a packed innermost axis and strides that don't grow inwards. A uint8 array of
  // shape (4, 6), transposed, has strides (1, 6): the inner 6 differs from the element size 1, so
  // it is copied. Reversed rows have a negative outer stride and are copied too. Axes of length 1
  // are skipped, as their stride is never used to move.
  for (int i = ndims - 1; i >= 0 && !needcopy; --i) {
    if ((i == ndims - 1 && arr.shape(i) > 1 && static_cast<size_t>(arr.strides(i)) != elemsize) ||
        (i < ndims - 1 && arr.shape(i) > 1 && arr.strides(i) < arr.strides(i + 1))) {
      needcopy = true;
    }
  }
  // The channels of neighbouring pixels must touch. Taking each second column of a uint8 image
  // with 3 channels gives stride 6 instead of 3 and forces a copy, while a plain crop keeps 3 and
  // stays shared.
  if (multichannel && arr.strides(1) != static_cast<py::ssize_t>(elemsize * arr.shape(2))) {
    needcopy = true;
  }
  if (needcopy) {
    py::module_ np = py::module_::import("numpy");
    py::object copied = needcast ? arr.attr("astype")(np.attr("int32"))
                                 : np.attr("ascontiguousarray")(arr);
    // Strides and data are read from the replacement from here on, and it also becomes the owner.
    arr = py::reinterpret_borrow<py::array>(copied);
  }
  int size[kMaxDims];
  size_t step[kMaxDims];
  // Stride for axes of length 1, whose numpy stride may be arbitrary. A float32 array of shape (1,
  // 5) has inner step 4, so the outer axis gets 4 * 5 = 20.
  size_t default_step = elemsize;
  for (int i = ndims - 1; i >= 0; --i) {
    if (arr.shape(i) > INT32_MAX) {
      *error = BadArgument(function, arg, std::string(arg) + " is too large");
      return false;
    }
    size[i] = static_cast<int>(arr.shape(i));
    if (size[i] > 1) {
      step[i] = static_cast<size_t>(arr.strides(i));
      default_step = step[i] * size[i];
    } else {
      step[i] = default_step;
      default_step *= size[i];
    }
  }
  int type = depth;
  // A 0-d array has no axis, so it is given one of length 1.
  if (ndims == 0) {
    size[ndims] = 1;
    step[ndims] = elemsize;
    ++ndims;
  }
  // A uint8 array of shape (480, 640, 3) becomes a 480x640 Mat of type CV_8UC3. The third size and
  // step stay in the arrays but are no longer counted.
  if (multichannel) {
    --ndims;
    type = CV_MAKETYPE(depth, size[2]);
  }
  // The Mat only points at the array's memory and holds no reference to it. Where no copy was
  // made, writes through the Mat change the caller's array.
  out->mat = cv::Mat(ndims, size, type, const_cast<void*>(arr.data()), step);
  out->owner = arr;
  return true;
}

HostMat MatFromHost(py::handle obj, const char* function, const char* arg) {
  HostMat out;
  std::string error;
  if (!TryMatFromHost(obj, function, arg, &out, &error)) RaiseCv2Error(error);
  return out;
}

py::object MatToHost(cv::Mat mat) {
  py::dtype dtype;
  switch (mat.depth()) {
    case CV_8U: dtype = py::dtype::of<uint8_t>(); break;
    case CV_8S: dtype = py::dtype::of<int8_t>(); break;
    case CV_16U: dtype = py::dtype::of<uint16_t>(); break;
    case CV_16S: dtype = py::dtype::of<int16_t>(); break;
    case CV_32S: dtype = py::dtype::of<int32_t>(); break;
    case CV_32F: dtype = py::dtype::of<float>(); break;
    case CV_64F: dtype = py::dtype::of<double>(); break;
    default: throw std::runtime_error("unsupported Mat depth");
  }
  // A Mat of more than two dimensions (an image of more channels than a Mat holds) keeps
  // them all, as cv2 returns it.
  std::vector<py::ssize_t> shape = {mat.rows, mat.cols};
  // Strides come from the Mat, so a region with gaps between its rows is exposed as it is, without
  // repacking.
  std::vector<py::ssize_t> strides = {static_cast<py::ssize_t>(mat.step[0]),
                                      static_cast<py::ssize_t>(mat.elemSize())};
  if (mat.dims > 2) {
    shape.assign(mat.size.p, mat.size.p + mat.dims);
    strides.assign(mat.step.p, mat.step.p + mat.dims);
  }
  // A single-channel Mat gets no channel axis, so a grey image comes back with two dimensions.
  if (mat.channels() > 1) {
    shape.push_back(mat.channels());
    strides.push_back(static_cast<py::ssize_t>(mat.elemSize1()));
  }
  // The heap Mat shares the pixel buffer and the capsule deletes it when the array is released.
  // This covers only memory that the Mat owns; one wrapped around foreign memory needs its owner
  // kept alive separately.
  auto* owned = new cv::Mat(std::move(mat));
  py::capsule keeper(owned, [](void* p) { delete static_cast<cv::Mat*>(p); });
  return py::array(dtype, shape, strides, owned->data, keeper);
}

}  // namespace pymivra::host

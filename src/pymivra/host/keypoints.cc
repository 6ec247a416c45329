#include "pymivra/host/keypoints.h"

#include "pymivra/host/pairs.h"

namespace pymivra::host {

double CoordinateAsDouble(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

mivra::Keypoint KeypointFromHost(py::handle entry) {
  auto [x, y] = UnpackPair(entry);
  const double dx = CoordinateAsDouble(x);
  const double dy = CoordinateAsDouble(y);
  return mivra::Keypoint(dx, dy);
}

}  // namespace pymivra::host

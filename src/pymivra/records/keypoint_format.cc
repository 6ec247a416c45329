// convert_keypoints_to_val_format: any keypoint set to a list of tuples of host ints.
#include <Python.h>

#include "pymivra/host/args.h"
#include "pymivra/records/records.h"

namespace pymivra {

namespace {

py::list ConvertKeypointsToValFormat(py::handle keypoints) {
  py::list out;
  for (py::handle pair : keypoints) {
    py::list values;
    for (py::handle v : pair) {
      // A host int is kept as the same object; everything else goes through int().
      values.append(PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v)
                                               : host::HostInt(v));
    }
    out.append(py::tuple(values));
  }
  return out;
}

}  // namespace

py::object ConvertKeypointsToValFormatArgs(const py::args& args, const py::kwargs& kwargs) {
  auto [keypoints] = host::BindArgs("convert_keypoints_to_val_format", {"keypoints"}, args, kwargs);
  return ConvertKeypointsToValFormat(keypoints);
}

}  // namespace pymivra

// calculate_missing_keypoints: argument checks, the working list of host objects, and the
// placed points and printed lines of the completion core built as the host would have them.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "mivra/completion/missing_keypoints.h"
#include "mivra/records/pitch.h"
#include "pymivra/completion/completion.h"
#include "pymivra/host/args.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"

namespace pymivra {

namespace {

// A coordinate as the core computes with it: its float value, or the error the host raises
// when it is used as a number.
mivra::KeypointCoordinate ToCoordinate(py::handle obj) {
  using Error = mivra::KeypointCoordinate::Error;
  const host::DeferredCoordinate read = host::ReadCoordinateDeferred(obj);
  mivra::KeypointCoordinate c;
  if (read.error == nullptr) {
    c.value = read.value;
    return c;
  }
  c.error = read.error == PyExc_TypeError       ? Error::kTypeError
            : read.error == PyExc_OverflowError ? Error::kOverflowError
                                                : Error::kValueError;
  c.message = read.message;
  return c;
}

// The working list on the host side: entries are the caller's objects until the core
// places a point, and every printed list is the str() of this very list.
class HostWorkingList : public mivra::CompletionIO {
 public:
  explicit HostWorkingList(py::list result) : result_(std::move(result)) {}

  mivra::KeypointEntry Read(int slot) override {
    py::object entry = host::ListItem(result_, static_cast<size_t>(slot));
    auto xy = host::UnpackPair(entry, host::NonIterableWording::kNotIterable);
    mivra::KeypointEntry e;
    e.present = !host::IsMissingPoint(xy.first, xy.second);
    e.x = ToCoordinate(xy.first);
    e.y = ToCoordinate(xy.second);
    read_y_[slot] = xy.second;
    return e;
  }

  void Place(const mivra::PlacedPoint& p) override {
    py::object point;
    switch (p.form) {
      case mivra::PlacedForm::kIntegers:
        point = py::make_tuple(host::HostIntFromIntegral(p.x), host::HostIntFromIntegral(p.y));
        break;
      case mivra::PlacedForm::kInt64Pair: {
        if (!int64_) int64_ = py::module_::import("numpy").attr("int64");
        point = py::make_tuple(int64_(p.x64), int64_(p.y64));
        break;
      }
      case mivra::PlacedForm::kIntegerXKeptY:
        point = py::make_tuple(host::HostIntFromIntegral(p.x), read_y_[p.y_from_slot]);
        break;
    }
    result_[p.slot] = point;
  }

  void Print(const std::string& text, bool with_working_list) override {
    host::Print(with_working_list ? text + std::string(py::str(result_)) : text);
  }

 private:
  py::list result_;
  std::array<py::object, mivra::kNumPitchKeypoints> read_y_;
  py::object int64_;
};

py::list CompleteList(const py::list& keypoints) {
  // A new list of exactly 32 entries: the caller's first 32, padded with one shared (0, 0).
  const Py_ssize_t n = PyList_GET_SIZE(keypoints.ptr());
  py::list result(mivra::kNumPitchKeypoints);
  py::tuple padding = py::make_tuple(0, 0);
  for (Py_ssize_t i = 0; i < mivra::kNumPitchKeypoints; ++i) {
    py::handle entry = i < n ? py::handle(PyList_GET_ITEM(keypoints.ptr(), i)) : padding;
    result[i] = py::reinterpret_borrow<py::object>(entry);
  }
  HostWorkingList working_list(result);
  // The routine reads host entries and prints between its steps, so it runs with the GIL:
  // it is a few hundred arithmetic operations.
  mivra::CalculateMissingKeypoints(working_list);
  return result;
}

}  // namespace

py::object CalculateMissingKeypoints(const py::args& args, const py::kwargs& kwargs) {
  auto [keypoints, frame_width, frame_height] = host::BindArgsCounted(
      "calculate_missing_keypoints",
      {"keypoints", {"frame_width", host::None()}, {"frame_height", host::None()}}, args, kwargs);
  // The sizes are checked and converted, and then not used.
  if (!frame_width.is_none()) host::ArgInt(frame_width, "frame_width");
  if (!frame_height.is_none()) host::ArgInt(frame_height, "frame_height");
  try {
    host::RequireExactList(keypoints, "keypoints");
  } catch (py::error_already_set& e) {
    if (PyList_Check(keypoints.ptr())) {
      e.value().attr("add_note")(
          "subclasses of built-in types are refused here: pass a plain list");
    }
    throw;
  }
  return CompleteList(keypoints.cast<py::list>());
}

}  // namespace pymivra

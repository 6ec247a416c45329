// evaluate_keypoints_for_frame: the host conversions around the core score. Everything the
// score does to pixels runs in the core without the GIL; the binding reads the arguments in
// the order the score reads them, so the first failure is the one the score reports.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "mivra/projection/score.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

namespace {

int ShapeDimension(py::handle v) {
  if (!PyLong_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "frame shape values must be integers, not %.200s",
                 Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
  }
  const int d = _PyLong_AsInt(v.ptr());
  if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// One frame keypoint for the cleaning step. Numbers become doubles (an int beyond the double
// range becomes an infinity of its sign: it lies outside every frame either way). Anything
// else goes through the cleaning comparisons so that it fails as they fail.
mivra::Keypoint FrameKeypointFromHost(py::handle entry, int width, int height) {
  auto [x, y] = host::UnpackPair(entry);
  auto is_number = [](py::handle v) {
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
  };
  auto to_double = [](py::handle v) {
    if (PyLong_Check(v.ptr())) {
      const double d = PyLong_AsDouble(v.ptr());
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return host::Compare(v, py::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
      }
      return d;
    }
    return host::CoordinateAsDouble(v);
  };
  if (!is_number(x) || !is_number(y)) {
    py::int_ zero(0);
    if (!host::IsMissingPoint(x, y)) {
      py::int_ w(width), h(height);
      (void)(host::Compare(x, zero, Py_LT) || host::Compare(y, zero, Py_LT) ||
             host::Compare(x, w, Py_GE) || host::Compare(y, h, Py_GE));
    }
  }
  return mivra::Keypoint(to_double(x), to_double(y));
}

// Template keypoints the projection reads: the pairs it keeps and the four corner slots.
// Entries it never reads stay NaN.
mivra::Keypoints TemplateKeypointsFromHost(py::handle list, const mivra::Keypoints& cleaned) {
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  mivra::Keypoints out(static_cast<size_t>(n), mivra::Keypoint(NAN, NAN));
  std::vector<bool> needed(static_cast<size_t>(n), false);
  for (Py_ssize_t i = 0; i < n && static_cast<size_t>(i) < cleaned.size(); ++i) {
    needed[i] = !mivra::IsMissingKeypoint(cleaned[i]);
  }
  for (int slot : {5, 29, 24, 0}) {
    if (slot < n) needed[slot] = true;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!needed[i]) continue;
    py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    out[i] = host::KeypointFromHost(entry);
  }
  return out;
}

py::object Report(const mivra::KeypointScore& result) {
  mivra::ReportScore(result);
  return host::ScoreToHost(result.score);
}

py::object ReportHostError(py::error_already_set& e) {
  const bool invalid =
      e.matches(host::InvalidMaskType()) || e.matches(PyExc_ValueError);
  std::string text = py::str(e.value());
  host::Print((invalid ? "InvalidMask or ValueError in keypoint evaluation: "
                       : "Unexpected error in keypoint evaluation: ") +
              text);
  return py::float_(0.0);
}

py::object Guarded(py::handle template_keypoints, py::handle frame_keypoints, py::handle frame,
                   py::handle floor_markings_template) {
  py::object frame_owner;
  const mivra::FrameEdges edges = FrameEdgesFromHost(frame, &frame_owner);
  const int width = edges.width();
  const int height = edges.height();

  // A snapshot of the entries: comparisons of host objects may run host code.
  py::list frame_list = host::ListSlice(frame_keypoints, 0, PY_SSIZE_T_MAX);
  mivra::Keypoints frame_points;
  frame_points.reserve(frame_list.size());
  for (py::handle entry : frame_list) frame_points.push_back(FrameKeypointFromHost(entry, width, height));

  const mivra::BlacklistGroups blacklists = ReadBlacklists();
  const mivra::Keypoints cleaned = mivra::CleanKeypoints(frame_points, width, height);

  std::optional<py::error_already_set> template_error;
  mivra::Keypoints template_points;
  try {
    template_points = TemplateKeypointsFromHost(template_keypoints, cleaned);
  } catch (py::error_already_set& e) {
    template_error = std::move(e);
  }
  host::HostMat template_image;
  std::string image_error;
  const bool image_ok = host::TryMatFromHost(floor_markings_template, "warpPerspective", "src",
                                             &template_image, &image_error);

  if (!template_error && image_ok) {
    mivra::KeypointScore result;
    {
      py::gil_scoped_release release;
      result = mivra::ScoreKeypointsForFrame(template_points, frame_points, template_image.mat,
                                             edges, blacklists);
    }
    return Report(result);
  }

  // An argument the projection cannot convert: the steps before the conversion decide first.
  if (mivra::IsBlacklisted(cleaned, width, height, blacklists)) {
    return Report(mivra::KeypointScore{
        mivra::Score::IntegerZero(), mivra::ScoreOutcome::kBlacklisted,
        "Suspect keypoints!: " + mivra::FormatNumberList(mivra::PresentNumbers(cleaned))});
  }
  const size_t n_pairs = std::min(static_cast<size_t>(PyList_GET_SIZE(template_keypoints.ptr())),
                                  cleaned.size());
  size_t kept = 0;
  for (size_t i = 0; i < n_pairs; ++i) kept += mivra::IsMissingKeypoint(cleaned[i]) ? 0 : 1;
  if (kept < 4) throw mivra::ValueError("At least 4 valid keypoints are required for homography.");
  if (template_error) throw std::move(*template_error);
  {
    py::gil_scoped_release release;
    mivra::FitHomography(template_points, cleaned);
  }
  host::RaiseCv2Error(image_error);
}

}  // namespace

mivra::BlacklistGroups ReadBlacklists() {
  PyObject* table = PyDict_GetItemString(host::Module().attr("__dict__").ptr(), "blacklists");
  if (table == nullptr) {
    PyErr_SetString(PyExc_NameError, "name 'blacklists' is not defined");
    throw py::error_already_set();
  }
  mivra::BlacklistGroups groups;
  for (py::handle group : py::reinterpret_borrow<py::object>(table)) {
    mivra::BlacklistGroup members;
    for (py::handle member : group) {
      if (!PyLong_Check(member.ptr())) {
        PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s",
                     Py_TYPE(member.ptr())->tp_name);
        throw py::error_already_set();
      }
      const long long v = PyLong_AsLongLong(member.ptr());
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      members.push_back(v);
    }
    groups.push_back(std::move(members));
  }
  return groups;
}

mivra::FrameEdges FrameEdgesFromHost(py::handle frame, py::object* keep_alive) {
  py::object shape = frame.attr("shape");
  py::object stop = py::int_(2);
  py::object head_slice = py::reinterpret_steal<py::object>(PySlice_New(Py_None, stop.ptr(), Py_None));
  if (!head_slice) throw py::error_already_set();
  py::object head = shape[head_slice];
  auto [h, w] = host::UnpackPair(head);
  const cv::Size size(ShapeDimension(w), ShapeDimension(h));
  host::HostMat mat;
  std::string error;
  if (!host::TryMatFromHost(frame, "cvtColor", "src", &mat, &error)) {
    return mivra::FrameEdges::FromError(size,
                                        std::make_exception_ptr(mivra::RuntimeError(error)), {});
  }
  *keep_alive = mat.owner;
  return mivra::FrameEdges::FromFrame(mat.mat, size, {});
}

py::object EvaluateKeypointsForFrame(py::handle template_keypoints, py::handle frame_keypoints,
                                     py::handle frame, py::handle floor_markings_template) {
  try {
    return Guarded(template_keypoints, frame_keypoints, frame, floor_markings_template);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    return ReportHostError(e);
  } catch (const mivra::InvalidMask& e) {
    host::Print(std::string("InvalidMask or ValueError in keypoint evaluation: ") + e.what());
  } catch (const mivra::ValueError& e) {
    host::Print(std::string("InvalidMask or ValueError in keypoint evaluation: ") + e.what());
  } catch (const py::value_error& e) {
    host::Print(std::string("InvalidMask or ValueError in keypoint evaluation: ") + e.what());
  } catch (const std::exception& e) {
    host::Print(std::string("Unexpected error in keypoint evaluation: ") + e.what());
  }
  return py::float_(0.0);
}

void RegisterEvaluate(py::module_& m) {
  m.def(
      "evaluate_keypoints_for_frame",
      [](py::args args, py::kwargs kwargs) {
        auto a = host::BindArgs("evaluate_keypoints_for_frame",
                                {"template_keypoints", "frame_keypoints", "frame",
                                 "floor_markings_template"},
                                args, kwargs);
        host::RequireExactList(a[0], "template_keypoints");
        host::RequireExactList(a[1], "frame_keypoints");
        return EvaluateKeypointsForFrame(a[0], a[1], a[2], a[3]);
      });
}

}  // namespace pymivra

// evaluate_keypoints_for_frame: the host conversions around the core score. Everything the
// score does to pixels runs in the core without the GIL; the binding reads the arguments in
// the order the score reads them, so the first failure is the one the score reports.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

namespace {

// Converts one item of the frame's shape. A bool passes, being an int subclass; an int too large
// for a C int raises OverflowError.
int ShapeDimension(py::handle v) {
  if (!PyLong_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "frame shape values must be integers, not %.200s",
                 Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
  }
  const int d = _PyLong_AsInt(v.ptr());
  // -1 is both a possible value and the failure marker, so only the pending host error tells them
  // apart.
  if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// The template entries the projection reads, as it reads them from the list of `size`
// entries it started with: the pairs it keeps (walked with the cleaned frame keypoints; taken
// first, then converted), then the four corner slots by index. Entries it never reads stay
// NaN; a corner slot beyond `size` stays unread (the corner check reports it after the fit).
mivra::Keypoints TemplateKeypointsFromHost(py::handle list, size_t size,
                                           const mivra::Keypoints& cleaned) {
  // Indices stop at the shorter list: with 30 template entries and 32 cleaned points, only 0 to 29
  // are considered.
  std::vector<size_t> kept;
  for (size_t i = 0; i < std::min(size, cleaned.size()); ++i) {
    if (!mivra::IsMissingKeypoint(cleaned[i])) kept.push_back(i);
  }
  // Kept pairs are converted before the corners, so a bad kept entry raises ahead of a bad corner
  // entry.
  mivra::Keypoints out = host::ReadSlots(list, kept, size);
  std::vector<size_t> corners;
  for (int slot : mivra::kCornerSlots) {
    if (static_cast<size_t>(slot) < size) corners.push_back(static_cast<size_t>(slot));
  }
  const mivra::Keypoints corner_points = host::ReadSlots(list, corners, size);
  // A corner that is also a kept pair ends up with the value from this second read.
  for (size_t slot : corners) out[slot] = corner_points[slot];
  return out;
}

// Reports the full result to the core, then hands only its score to the host. Every outcome that
// ends in a score, failed ones included, goes through here, with the GIL held.
py::object Report(const mivra::KeypointScore& result) {
  mivra::ReportScore(result);
  return host::ScoreToHost(result.score);
}

// Turns a host exception into a failed score: the mask error and ValueError are flagged invalid,
// all others are not. The exception's text becomes the message.
py::object ReportHostError(py::error_already_set& e) {
  const bool invalid = e.matches(host::InvalidMaskType()) || e.matches(PyExc_ValueError);
  return Report(mivra::FailedScore(invalid, py::str(e.value())));
}

// Converts the arguments and runs the core score. Failures are thrown from here, and
// EvaluateKeypointsForFrame turns them into failed scores. The order of the conversions decides
// which failure is seen first, so keep it when editing.
py::object Guarded(py::handle template_keypoints, py::handle frame_keypoints, py::handle frame,
                   py::handle floor_markings_template) {
  // Holds the object that owns the frame's pixels. Declared before edges so that it is destroyed
  // after it.
  py::object frame_owner;
  const mivra::FrameEdges edges = FrameEdgesFromHost(frame, &frame_owner);
  const int width = edges.width();
  const int height = edges.height();

  // A snapshot of the entries: comparisons of host objects may run host code.
  const host::KeypointPolicy cleaning{host::CoordinateRule::kCleaning,
                                      host::NonIterableWording::kUnpack, width, height};
  mivra::Keypoints frame_points;
  for (const py::object& entry : host::Snapshot(frame_keypoints)) {
    frame_points.push_back(host::ReadKeypoint(entry, cleaning).point);
  }
  // The length is fixed here, because converting entries later may run host code that changes the
  // list. The unchecked size macro relies on the exact-list check made in
  // EvaluateKeypointsForFrameArgs.
  const size_t n_template = static_cast<size_t>(PyList_GET_SIZE(template_keypoints.ptr()));

  const mivra::BlacklistGroups blacklists = ReadBlacklists();
  const mivra::Keypoints cleaned = mivra::CleanKeypoints(frame_points, width, height);

  // A template conversion error is held back, not thrown, since a blacklist rejection or too few
  // pairs must be reported ahead of it.
  std::optional<py::error_already_set> template_error;
  mivra::Keypoints template_points;
  try {
    template_points = TemplateKeypointsFromHost(template_keypoints, n_template, cleaned);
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
      // The GIL is released for the core work only; the block ends before Report, which creates a
      // host object.
      host::WithoutGil release;
      // The template's preparation is kept across calls while its pixels stay the same.
      result = mivra::ScoreKeypointsForFrame(template_points, frame_points,
                                             *mivra::SharedTemplateImage(template_image.mat),
                                             edges, blacklists);
    }
    return Report(result);
  }

  // An argument the projection cannot convert: the steps before the conversion decide first.
  if (auto rejected = mivra::BlacklistRejection(cleaned, width, height, blacklists)) {
    return Report(*rejected);
  }
  const size_t n_pairs = std::min(n_template, cleaned.size());
  size_t kept = 0;
  // Counts pairs by the frame side alone: 30 pairs with 27 missing frame points give 3, which is
  // refused below.
  for (size_t i = 0; i < n_pairs; ++i) kept += mivra::IsMissingKeypoint(cleaned[i]) ? 0 : 1;
  if (kept < 4) throw mivra::ValueError("At least 4 valid keypoints are required for homography.");
  if (template_error) throw std::move(*template_error);
  {
    host::WithoutGil release;
    // The fitted matrix is discarded; the call is made only so that a failing fit throws before
    // the image error does.
    mivra::FitHomography(template_points, cleaned);
  }
  // Only an image that could not be converted gets this far, so image_error is filled in.
  host::RaiseCv2Error(image_error);
}

}  // namespace

// Looks the table up in the module's dictionary on each call, so a rebound or edited table takes
// effect at the next score. A missing name raises NameError, as a global lookup in Python would.
mivra::BlacklistGroups ReadBlacklists() {
  PyObject* table = PyDict_GetItemString(host::Module().attr("__dict__").ptr(), "blacklists");
  if (table == nullptr) {
    PyErr_SetString(PyExc_NameError, "name 'blacklists' is not defined");
    throw py::error_already_set();
  }
  mivra::BlacklistGroups groups;
  // The dictionary lookup returns a borrowed reference; taking our own keeps the table alive while
  // iteration runs host code.
  for (py::handle group : py::reinterpret_borrow<py::object>(table)) {
    mivra::BlacklistGroup members;
    for (py::handle member : group) {
      if (!PyLong_Check(member.ptr())) {
        PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s",
                     Py_TYPE(member.ptr())->tp_name);
        throw py::error_already_set();
      }
      const long long v = PyLong_AsLongLong(member.ptr());
      // -1 is accepted as a member unless an error is pending; an int beyond 64 bits raises
      // OverflowError.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      members.push_back(v);
    }
    groups.push_back(std::move(members));
  }
  return groups;
}

// Builds the frame's edge source from its shape and pixels. Errors in reading the shape are thrown
// at once, while a failed pixel conversion is stored in the result.
mivra::FrameEdges FrameEdgesFromHost(py::handle frame, py::object* keep_alive) {
  py::object shape = frame.attr("shape");
  py::object stop = py::int_(2);
  py::object head_slice = py::reinterpret_steal<py::object>(PySlice_New(Py_None, stop.ptr(), Py_None));
  if (!head_slice) throw py::error_already_set();
  // Keeps the first two items, so a shape of (1080, 1920, 3) gives h = 1080 and w = 1920; cv::Size
  // takes the width first.
  py::object head = shape[head_slice];
  auto [h, w] = host::UnpackPair(head);
  const cv::Size size(ShapeDimension(w), ShapeDimension(h));
  host::HostMat mat;
  std::string error;
  if (!host::TryMatFromHost(frame, "cvtColor", "src", &mat, &error)) {
    // The size is still usable here, so the keypoint and blacklist steps can run before the stored
    // error matters. keep_alive stays unset.
    return mivra::FrameEdges::FromError(size,
                                        std::make_exception_ptr(mivra::RuntimeError(error)), {});
  }
  *keep_alive = mat.owner;
  return mivra::FrameEdges::FromFrame(mat.mat, size, {});
}

// Scores one frame and turns ordinary failures into failed scores. The handlers go from specific
// to general: std::exception must stay last, or it would catch the value errors and lose their
// invalid flag.
py::object EvaluateKeypointsForFrame(py::handle template_keypoints, py::handle frame_keypoints,
                                     py::handle frame, py::handle floor_markings_template) {
  try {
    return Guarded(template_keypoints, frame_keypoints, frame, floor_markings_template);
  } catch (py::error_already_set& e) {
    // Host exceptions outside the Exception family, such as KeyboardInterrupt, pass through to the
    // caller instead of becoming a score.
    if (!host::IsExceptionFamily(e)) throw;
    return ReportHostError(e);
  } catch (const mivra::InvalidMask& e) {
    return Report(mivra::FailedScore(true, e.what()));
  } catch (const mivra::ValueError& e) {
    return Report(mivra::FailedScore(true, e.what()));
  } catch (const py::value_error& e) {
    return Report(mivra::FailedScore(true, e.what()));
  } catch (const std::exception& e) {
    return Report(mivra::FailedScore(false, e.what()));
  }
}

// Binding and the list checks run outside the try block above, so a wrong call raises in the host
// instead of returning a failed score.
py::object EvaluateKeypointsForFrameArgs(py::args args, py::kwargs kwargs) {
  auto [template_keypoints, frame_keypoints, frame, floor_markings_template] = host::BindArgs(
      "evaluate_keypoints_for_frame",
      {"template_keypoints", "frame_keypoints", "frame", "floor_markings_template"}, args,
      kwargs);
  host::RequireExactList(template_keypoints, "template_keypoints");
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  return EvaluateKeypointsForFrame(template_keypoints, frame_keypoints, frame,
                                   floor_markings_template);
}

}  // namespace pymivra

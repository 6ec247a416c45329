// Host conversions around the adjustment core. The binding reads the arguments in the order
// the adjustment reads them, so the first failure is the one the adjustment reports; all
// pixel and pool work runs in the core without the GIL.
#include "pymivra/adjust/adjust_host.h"

#include <Python.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivra/adjust/adjust.h"
#include "mivra/adjust/corners.h"
#include "mivra/util/errors.h"
#include "mivra/util/pooled_thread.h"
#include "pymivra/accelerated/accelerated.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/projection/projection.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

namespace {

const char kAnalysisWarning[] = "Warning: Could not compute masks for misalignment analysis: ";

// The module's projection function as start-up defined it (internal calls do not follow a
// reassignment from the host).
py::object& Projection() {
  static py::object* projection = new py::object();  // lives as long as the process
  return *projection;
}

// Runs a reading of host values; nothing when it fails with an error of the Exception family
// (the guards of the adjustment catch only those).
template <typename Read>
auto Guarded(Read read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A new list with the entries of `list`.
py::list ListCopy(py::handle list) {
  const py::object copy = host::ListSlice(list, 0, PY_SSIZE_T_MAX);
  return py::reinterpret_borrow<py::list>(copy);
}

// The entries as core keypoints; nothing when one of them cannot be read as two numbers.
std::optional<mivra::Keypoints> ReadDriverKeypoints(const py::list& adjusted) {
  mivra::Keypoints points;
  points.reserve(adjusted.size());
  for (py::handle entry : adjusted) {
    const auto pair = Guarded([&] { return host::UnpackPair(entry); });
    if (!pair) return std::nullopt;
    const std::optional<double> x = host::ReadCoordinate(pair->first, host::CoordinateRule::kDriver);
    const std::optional<double> y = host::ReadCoordinate(pair->second, host::CoordinateRule::kDriver);
    if (!x || !y) return std::nullopt;
    points.emplace_back(*x, *y);
  }
  return points;
}

// Entries the core cannot read: the analysis fails on them with the projection's error, then
// the clamped input set raises the host's error for the first one it cannot clamp.
[[noreturn]] void FailOnUnreadableEntries(const py::list& adjusted, py::handle frame_width,
                                          py::handle frame_height) {
  try {
    py::dict kwargs;
    kwargs["image"] = host::ModuleAttr("_TEMPLATE_IMAGE");
    kwargs["source_keypoints"] = host::ModuleAttr("_TEMPLATE_KEYPOINTS");
    kwargs["destination_keypoints"] = adjusted;
    kwargs["destination_width"] = frame_width;
    kwargs["destination_height"] = frame_height;
    Projection()(**kwargs);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    host::Print(kAnalysisWarning + host::ExceptionText(e));
  }
  for (py::handle entry : adjusted) {
    auto [x, y] = host::UnpackPair(entry);
    if (host::IsMissingPoint(x, y)) continue;
    host::ArgInt(x, "x");
    host::ArgInt(y, "y");
  }
  // Every entry clamps after all (a number type float() refuses but int() takes).
  throw mivra::TypeError("keypoint coordinates must be real numbers");
}

py::object Failure(const py::list& adjusted) {
  return py::make_tuple(false, adjusted, 0.0);
}

py::list HostPairs(const mivra::Keypoints& points) {
  py::list out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out[i] = py::make_tuple(host::HostIntFromIntegral(points[i].x),
                            host::HostIntFromIntegral(points[i].y));
  }
  return out;
}

// The frame's (width, height) as the analysis reads them first (frame.shape[1], then
// frame.shape[0]); on failure the analysis's warning, then the same error for the pool.
std::pair<py::object, py::object> FrameSize(py::handle frame) {
  try {
    py::object shape = frame.attr("shape");
    py::object width = shape[py::int_(1)];
    py::object height = shape[py::int_(0)];
    return {width, height};
  } catch (py::error_already_set& e) {
    if (host::IsExceptionFamily(e)) host::Print(kAnalysisWarning + host::ExceptionText(e));
    throw;
  }
}

// The selection of the corner check on host entries: an entry takes part when entry[0] > 0
// and entry[1] > 0 (short-circuit, host comparisons); it is then read as a pair of numbers.
// Unselected entries become (0, 0), which the core never selects. Nothing when reading fails:
// the check is false.
std::optional<mivra::Keypoints> ReadCheckKeypoints(const py::list& list, size_t n) {
  return Guarded([&] {
    mivra::Keypoints points(n, mivra::Keypoint(0, 0));
    for (size_t i = 0; i < n; ++i) {
      py::object entry = list[i];
      if (host::IsDetectedEntry(entry)) points[i] = host::ReadKeypoint(entry).point;
    }
    return points;
  });
}

// Template entries the check reads (the selected slots and the four corners), as pairs of
// numbers; the others stay NaN. Nothing when one of them cannot be read.
std::optional<mivra::Keypoints> ReadCheckTemplate(const py::list& list,
                                                  const mivra::Keypoints& frame) {
  return Guarded([&] {
    const size_t n = list.size();
    mivra::Keypoints points(n, mivra::Keypoint(NAN, NAN));
    for (size_t i = 0; i < n; ++i) {
      if (!mivra::CornerCheckReadsTemplateSlot(i, frame)) continue;
      points[i] = host::ReadKeypoint(list[i]).point;
    }
    return points;
  });
}

// A list of the entries of a host sequence (a copy: the readings below may run host code, and
// a copy keeps its entries alive and its length fixed); nothing for a non-sequence.
std::optional<py::list> EntryCopy(py::handle sequence) {
  return Guarded([&] {
    PyObject* copy = PySequence_List(sequence.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
  });
}

// The corner check on copies of the two lists.
bool CheckOnHost(const py::list& frame_keypoints, const py::list& template_keypoints) {
  const size_t n = std::min(frame_keypoints.size(), template_keypoints.size());
  const std::optional<mivra::Keypoints> frame = ReadCheckKeypoints(frame_keypoints, n);
  if (!frame) return false;
  const std::optional<mivra::Keypoints> tmpl = ReadCheckTemplate(template_keypoints, *frame);
  if (!tmpl) return false;
  host::WithoutGil nogil;
  return mivra::ValidateKeypointsCorners(*frame, *tmpl);
}

}  // namespace

void CaptureProjection(py::module_& m) {
  Projection() = m.attr("project_image_using_keypoints");
}

py::object AdjustKeypointsToAvoidInvalidMask(const py::args& args, const py::kwargs& kwargs) {
  auto [original_frame_number, frame_keypoints, frame, max_iterations, num_workers_arg] =
      host::BindArgsCounted("adjust_keypoints_to_avoid_invalid_mask",
                            {"original_frame_number", "frame_keypoints", {"frame", host::None()},
                             {"max_iterations", py::int_(5)}, {"num_workers", host::None()}},
                            args, kwargs);
  const int64_t frame_number = host::ArgInt64(original_frame_number, "original_frame_number");
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  host::ArgInt(max_iterations, "max_iterations");  // checked; one pass whatever its value
  std::optional<int64_t> num_workers;
  if (!num_workers_arg.is_none()) num_workers = host::ArgInt64(num_workers_arg, "num_workers");

  const py::list adjusted = ListCopy(frame_keypoints);
  if (frame.is_none() || host::ModuleAttr("_TEMPLATE_IMAGE").is_none() ||
      host::ModuleAttr("_TEMPLATE_KEYPOINTS").is_none()) {
    return Failure(adjusted);
  }
  const HostTemplateSnapshot snapshot = TakeTemplateSnapshot();
  const auto [width, height] = FrameSize(frame);
  const std::optional<mivra::Keypoints> points = ReadDriverKeypoints(adjusted);
  if (!points) FailOnUnreadableEntries(adjusted, width, height);
  py::object frame_owner;
  const mivra::FrameEdges edges = FrameEdgesFromHost(frame, &frame_owner);

  mivra::KeypointAdjustment result;
  {
    host::WithoutGil nogil;
    mivra::CallerSeat seat;  // the loops and the semaphore wait inside share the cores with it
    const std::shared_ptr<const mivra::TemplateImage> template_image =
        mivra::SharedTemplateImage(snapshot.state.image);
    const mivra::FrameContext context{frame_number, mivra::CandidateFrame::Of(edges),
                                      snapshot.state, *template_image};
    result = mivra::AdjustKeypoints(context, *points, num_workers);
  }
  NoteOpenCvCudaProbe();
  if (!result.success) return Failure(adjusted);
  return py::make_tuple(true, HostPairs(result.keypoints), host::ScoreToHost(result.score));
}

py::object ValidateKeypointsCorners(const py::args& args, const py::kwargs& kwargs) {
  auto [frame_keypoints, template_keypoints] = host::BindArgsCounted(
      "_validate_keypoints_corners", {"frame_keypoints", {"template_keypoints", host::None()}},
      args, kwargs);
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  host::RequireExactList(template_keypoints, "template_keypoints", /*allow_none=*/true);
  py::object tmpl = template_keypoints.is_none() ? host::ModuleAttr("TEMPLATE_KEYPOINTS")
                                                 : template_keypoints;
  const std::optional<py::list> template_copy = EntryCopy(tmpl);
  return py::bool_(template_copy && CheckOnHost(ListCopy(frame_keypoints), *template_copy));
}

py::object AdjustKeypointsToPassValidation(const py::args& args, const py::kwargs& kwargs) {
  auto [keypoints, frame_width, frame_height] = host::BindArgsCounted(
      "_adjust_keypoints_to_pass_validation",
      {"keypoints", {"frame_width", host::None()}, {"frame_height", host::None()}}, args, kwargs);
  host::RequireExactList(keypoints, "keypoints");
  if (!frame_width.is_none()) host::ArgInt(frame_width, "frame_width");
  if (!frame_height.is_none()) host::ArgInt(frame_height, "frame_height");
  const py::list entries = ListCopy(keypoints);

  // A template the check cannot read fails every check: the repair gives its input back.
  py::object state = host::ModuleAttr("_TEMPLATE_KEYPOINTS");
  const std::optional<py::list> check_template =
      EntryCopy(state.is_none() ? host::ModuleAttr("TEMPLATE_KEYPOINTS") : state);
  if (!check_template) return keypoints;
  if (CheckOnHost(entries, *check_template)) return keypoints;
  // Read as the repair reads: entries the check cannot read fail every check too.
  const size_t n = entries.size();
  std::optional<mivra::Keypoints> points = ReadCheckKeypoints(entries, n);
  if (!points) return keypoints;
  // The repair unpacks each corner entry into exactly two values.
  for (int slot : mivra::kRepairCornerOrder) {
    if (static_cast<size_t>(slot) >= n) continue;
    if (!Guarded([&] { return host::UnpackPair(entries[slot]); })) return keypoints;
  }
  mivra::TemplateSnapshot snapshot;
  if (!state.is_none()) {
    const std::optional<mivra::Keypoints> tmpl = ReadCheckTemplate(*check_template, *points);
    if (!tmpl) return keypoints;
    snapshot.keypoints_loaded = true;
    snapshot.keypoints = *tmpl;
  }

  mivra::CornerRepair repair;
  {
    host::WithoutGil nogil;
    repair = mivra::AdjustKeypointsToPassValidation(*points, snapshot);
  }
  if (repair.kind == mivra::CornerRepairKind::kUnchanged) return keypoints;
  py::list result = ListCopy(entries);
  for (size_t k = 0; k < mivra::kRepairCornerOrder.size(); ++k) {
    const int slot = mivra::kRepairCornerOrder[k];
    if (repair.kind == mivra::CornerRepairKind::kRelabelled) {
      // The detected pair as the caller gave it.
      auto [x, y] = host::UnpackPair(entries[repair.source_slots[k]]);
      result[slot] = py::make_tuple(x, y);
    } else if (static_cast<size_t>(slot) < n &&
               static_cast<size_t>(slot) < snapshot.keypoints.size()) {
      result[slot] = py::make_tuple(host::HostIntFromIntegral(repair.keypoints[slot].x),
                                    host::HostIntFromIntegral(repair.keypoints[slot].y));
    }
  }
  return result;
}

}  // namespace pymivra

// remove_duplicate_detections and validate_with_nearby_keypoints: host entries read as the
// rules read them (only the items a rule compares), the rules themselves in the core.
#include "mivra/postprocess/duplicates.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/postprocess/postprocess.h"

namespace pymivra {

namespace {

// Marks a coordinate that was not read or could not be read as a number. Ordered comparisons with
// NaN are false, so such a point does not pass a test like x > 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads x fully before y, so an entry that is bad in both places reports x. Errors of either
// conversion propagate to the caller.
mivra::Keypoint PointFromHost(py::handle entry) {
  return mivra::Keypoint(host::CoordinateAsDouble(host::EntryItem(entry, 0)),
                         host::CoordinateAsDouble(host::EntryItem(entry, 1)));
}

// Slot `index` of a host list with the host's negative indexing, or nothing out of range.
std::optional<Py_ssize_t> ListSlot(Py_ssize_t n, int64_t index) {
  // With n = 5, the indexes -5 to 4 pass: -1 gives slot 4 and -5 gives slot 0, while -6 and 5 give
  // nothing.
  if (index < -n || index >= n) return std::nullopt;
  return static_cast<Py_ssize_t>(index < 0 ? index + n : index);
}

}  // namespace

// Reads one host entry in the order the rules test it: x > 0 first, then y > 0. Both must hold for
// the strict conversion and the text. With convert_all false a failing entry keeps NaN for both
// coordinates; with it true, whatever reads as a number is kept. Duplicate removal passes false,
// the adjustment pass true.
mivra::DetectedKeypoint EntryFromHost(py::handle entry, bool convert_all) {
  mivra::DetectedKeypoint e;
  e.is_tuple = PyTuple_CheckExact(entry.ptr());
  e.type_name = host::TypeName(entry);
  const py::int_ zero(0);
  py::object x = host::EntryItem(entry, 0);
  py::object y;
  bool valid = false;
  // y is fetched after x has passed. For an entry such as (0, "a") without convert_all, the second
  // item is not looked at and raises nothing.
  if (host::Compare(x, zero, Py_GT)) {
    y = host::EntryItem(entry, 1);
    valid = host::Compare(y, zero, Py_GT);
  }
  if (valid) {
    e.point = mivra::Keypoint(host::CoordinateAsDouble(x), host::CoordinateAsDouble(y));
    e.text = py::repr(entry);
    return e;
  }
  if (convert_all) {
    // y is still null when x failed its test, but already fetched when y itself failed. Fetching
    // it twice would run host code twice.
    if (!y) y = host::EntryItem(entry, 1);
    const auto lenient = host::CoordinateRule::kRealOrNaN;
    e.point = mivra::Keypoint(host::ReadCoordinate(x, lenient).value_or(kNaN),
                              host::ReadCoordinate(y, lenient).value_or(kNaN));
  } else {
    e.point = mivra::Keypoint(kNaN, kNaN);
  }
  return e;
}

// Reads TEMPLATE_KEYPOINTS anew at each call and converts every entry, so the result is a plain
// copy that the core can use without the GIL.
mivra::Keypoints TemplateTable() {
  py::object table = host::ModuleAttr("TEMPLATE_KEYPOINTS");
  mivra::Keypoints points;
  for (py::handle entry : table) points.push_back(host::ReadKeypoint(entry).point);
  return points;
}

// Returns the error text instead of raising, so that a caller can hold it back and report it
// later, per record. Empty text means that the value is None or a valid integer. Interrupts and
// exit requests are not turned into text.
std::string FrameSizeArgumentError(py::handle value, const char* param) {
  if (value.is_none()) return "";
  try {
    host::ArgInt(value, param);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    return host::ExceptionText(e);
  }
  return "";
}

py::object RemoveDuplicateDetections(const py::args& args, const py::kwargs& kwargs) {
  auto [keypoints, frame_width, frame_height] = host::BindArgs(
      "remove_duplicate_detections",
      {"keypoints", {"frame_width", host::None()}, {"frame_height", host::None()}}, args, kwargs);
  host::RequireExactList(keypoints, "keypoints");
  // The two sizes are checked for their kind and then dropped: the core call below takes just the
  // entries and the table.
  if (!frame_width.is_none()) host::ArgInt(frame_width, "frame_width");
  if (!frame_height.is_none()) host::ArgInt(frame_height, "frame_height");
  // Only the first 32 entries are ever read.
  py::list head =
      host::ListSlice(keypoints, 0, static_cast<Py_ssize_t>(mivra::kKeypointListLength));
  mivra::DetectedKeypoints entries;
  for (py::handle entry : head) entries.push_back(EntryFromHost(entry, false));
  const mivra::Keypoints table = TemplateTable();
  mivra::DuplicateRemoval removal;
  {
    // The entries and the table are converted by now, so the core needs no host object while the
    // GIL is released.
    host::WithoutGil release;
    removal = mivra::RemoveDuplicateDetections(entries, table);
  }
  // The caller's own entry objects, (0, 0) for padding and for each removed position.
  py::list out(mivra::kKeypointListLength);
  // The result has the full length whatever came in: with 3 entries, positions 3 to 31 become (0,
  // 0). Entries past the 32nd are dropped.
  for (size_t p = 0; p < mivra::kKeypointListLength; ++p) {
    out[p] = p < head.size() ? py::object(head[p]) : py::object(py::make_tuple(0, 0));
  }
  // Must follow the fill above, which would otherwise put the removed entries back.
  for (int p : removal.removed) out[p] = py::make_tuple(0, 0);
  return out;
}

// Checks the argument kinds, converts the few points that the rule compares, and leaves the rule
// to the core. A value that the rule would not reach is not converted, so it raises no error.
py::object ValidateWithNearbyKeypoints(const py::args& args, const py::kwargs& kwargs) {
  auto [kp_idx_arg, kp_arg, valid_indices_arg, result, template_keypoints, scale_arg] =
      host::BindArgs("validate_with_nearby_keypoints",
                     {"kp_idx",
                      "kp",
                      "valid_indices",
                      "result",
                      "template_keypoints",
                      {"scale_factor", host::None()}},
                     args, kwargs);
  const int64_t kp_idx = host::ArgInt64(kp_idx_arg, "kp_idx");
  host::RequireExactTuple(kp_arg, "kp");
  host::RequireExactList(valid_indices_arg, "valid_indices");
  host::RequireExactList(result, "result");
  host::RequireExactList(template_keypoints, "template_keypoints");
  std::optional<double> scale_factor;
  if (!scale_arg.is_none()) scale_factor = host::ArgFloat(scale_arg, "scale_factor");

  // Membership only: members equal to a slot number count.
  std::vector<int64_t> valid_indices;
  for (py::handle v : valid_indices_arg) {
    const double d = host::ReadCoordinate(v, host::CoordinateRule::kRealOrNaN).value_or(kNaN);
    // 3.0 counts as slot 3, while 3.5, NaN and infinity are left out since they equal no slot. The
    // 1e18 bound keeps the cast within int64_t.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e18) {
      valid_indices.push_back(static_cast<int64_t>(d));
    }
  }

  // Convert just the points the check reads; the rest stay NaN.
  const Py_ssize_t n_template = PyList_GET_SIZE(template_keypoints.ptr());
  const Py_ssize_t n_result = PyList_GET_SIZE(result.ptr());
  mivra::Keypoints template_points(static_cast<size_t>(n_template), mivra::Keypoint(kNaN, kNaN));
  mivra::Keypoints result_points(static_cast<size_t>(n_result), mivra::Keypoint(kNaN, kNaN));
  mivra::Keypoint kp(kNaN, kNaN);
  // An index outside the template list converts nothing. The core still gets the original kp_idx,
  // negative or not, and decides the outcome.
  if (const auto slot = ListSlot(n_template, kp_idx)) {
    bool any_neighbour = false;
    for (int s : mivra::NearbySideSlots(kp_idx)) {
      // The point itself is no neighbour of its own, and a neighbour that is missing from
      // valid_indices takes no part.
      if (s == kp_idx ||
          std::find(valid_indices.begin(), valid_indices.end(), s) == valid_indices.end()) {
        continue;
      }
      if (s >= n_result || s >= n_template) break;  // the core raises the IndexError
      any_neighbour = true;
      // Held and bounds-checked now: converting an entry runs host code, which may shorten
      // the lists (an index past their end is then the host's IndexError).
      result_points[s] = PointFromHost(host::ListItem(result, static_cast<size_t>(s)));
      template_points[s] =
          PointFromHost(host::ListItem(template_keypoints, static_cast<size_t>(s)));
    }
    if (any_neighbour) {
      // Read after the neighbours, and only if there is one to compare with. For kp_idx = -1 this
      // fills the last slot.
      template_points[*slot] =
          PointFromHost(host::ListItem(template_keypoints, static_cast<size_t>(*slot)));
      kp = PointFromHost(kp_arg);
    }
  }
  std::optional<double> value;
  {
    host::WithoutGil release;
    value = mivra::ValidateWithNearbyKeypoints(kp_idx, kp, valid_indices, result_points,
                                               template_points, scale_factor);
  }
  if (!value) return py::none();
  return py::float_(*value);
}

}  // namespace pymivra

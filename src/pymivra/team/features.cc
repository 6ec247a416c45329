// The overlap, colour and position helpers of team classification as Mivra methods, and the
// registration of the team methods.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "mivra/team/boxes.h"
#include "mivra/team/color.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/team/team.h"

namespace pymivra {

namespace {

mivra::Box ToBox(const std::array<double, 4>& b) { return {b[0], b[1], b[2], b[3]}; }

// None is tested first because it has no size attribute to read. Emptiness goes by element count,
// so an array of shape (0, 5, 3) counts as empty even though two of its dimensions are not zero.
bool IsNoneOrEmpty(py::handle crop) {
  if (crop.is_none()) return true;
  return py::object(crop.attr("size")).equal(py::int_(0));
}

// Hands back the crop object itself, None included, when there is nothing to cut or the core finds
// no window for its dimensions. Callers must therefore be ready for None, an empty crop or the
// whole crop.
py::object JerseyRegion(py::handle crop) {
  if (IsNoneOrEmpty(crop)) return py::reinterpret_borrow<py::object>(crop);
  py::object shape = crop.attr("shape");
  // Evaluates shape[:2], so a (40, 20, 3) crop gives height 40 and width 20, while a
  // one-dimensional crop yields a single value and fails the unpacking.
  std::vector<py::object> hw =
      host::UnpackExactly(shape[py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(2).ptr(), nullptr))], 2);
  const auto window = mivra::JerseyWindowOf(host::HostInt64(hw[0]), host::HostInt64(hw[1]));
  if (!window) return py::reinterpret_borrow<py::object>(crop);
  // Only rows and columns are sliced; a channel axis, if present, is kept whole.
  return crop[py::make_tuple(py::slice(window->row_begin, window->row_end, 1),
                             py::slice(window->col_begin, window->col_end, 1))];
}

}  // namespace

py::object CalculateIou(py::args args, py::kwargs kwargs) {
  auto [self, box1_arg, box2_arg] =
      host::BindArgs("Mivra._calculate_iou", {"self", "box1", "box2"}, args, kwargs);
  const mivra::Box box1 = ToBox(host::ArgBox(box1_arg));
  const mivra::Box box2 = ToBox(host::ArgBox(box2_arg));
  return py::float_(mivra::CalculateIou(box1, box2));
}

// Each dict value must unpack into exactly a box and a team class. The result is the class and
// overlap of the best candidate, or (None, 0.0) when the dict is empty or the core reports no
// match.
py::object FindBestMatch(py::args args, py::kwargs kwargs) {
  auto [self, target_box, frame_data, iou_threshold_arg] = host::BindArgs(
      "Mivra._find_best_match", {"self", "target_box", "predicted_frame_data", "iou_threshold"},
      args, kwargs);
  const std::array<double, 4> target = host::ArgBox(target_box);
  const double iou_threshold = host::HostFloat(iou_threshold_arg);
  // Must come before the borrow below, which does no type check of its own.
  host::RequireExactDict(frame_data, "predicted_frame_data");
  py::dict predicted_frame_data = py::reinterpret_borrow<py::dict>(frame_data);
  if (predicted_frame_data.empty()) return py::make_tuple(py::none(), 0.0);

  // The boxes go through the array library's own conversion (its errors for ragged or short
  // boxes included); the team classes are handed back as stored.
  py::list boxes, team_ids;
  // Both loops walk the dict in the same order, so position i in boxes and in team_ids belongs to
  // one entry. The index lookup at the end relies on this.
  for (auto item : predicted_frame_data) boxes.append(host::UnpackExactly(item.second, 2)[0]);
  for (auto item : predicted_frame_data) team_ids.append(host::UnpackExactly(item.second, 2)[1]);
  py::module_ np = py::module_::import("numpy");
  py::object bboxes_array = np.attr("array")(boxes, py::arg("dtype") = np.attr("float32"));
  py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  std::vector<py::array_t<float, py::array::forcecast>> columns;
  // Takes bboxes_array[:, k] for the first four columns: a fifth value per box is ignored, and
  // fewer than four raise an index error.
  for (int k = 0; k < 4; ++k) {
    columns.emplace_back(bboxes_array[py::make_tuple(all, py::int_(k))]);
  }
  const size_t n = static_cast<size_t>(columns[0].size());
  std::vector<mivra::BoxF> candidates(n);
  for (size_t i = 0; i < n; ++i) {
    candidates[i] = {columns[0].at(i), columns[1].at(i), columns[2].at(i), columns[3].at(i)};
  }
  // Narrowed to float so the target has the same precision as the float32 candidates; the
  // threshold stays double.
  const mivra::BoxF target_f{static_cast<float>(target[0]), static_cast<float>(target[1]),
                             static_cast<float>(target[2]), static_cast<float>(target[3])};
  const mivra::BestMatch best = mivra::FindBestMatch(target_f, candidates, iou_threshold);
  if (!best.index) return py::make_tuple(py::none(), 0.0);
  return py::make_tuple(team_ids[*best.index], py::float_(best.iou));
}

py::object ExtractJerseyRegion(py::args args, py::kwargs kwargs) {
  auto [self, crop] = host::BindArgs("Mivra._extract_jersey_region", {"self", "crop"}, args, kwargs);
  return JerseyRegion(crop);
}

py::object ExtractColorSignature(py::args args, py::kwargs kwargs) {
  auto [self, crop] =
      host::BindArgs("Mivra._extract_color_signature", {"self", "crop"}, args, kwargs);
  if (IsNoneOrEmpty(crop)) return py::none();
  if (IsNoneOrEmpty(crop)) return py::none();
  py::object jersey_region = JerseyRegion(crop);
  if (py::object(jersey_region.attr("size")).equal(py::int_(0))) return py::none();
  // The inner handlers turn C++ failures into host errors, so the outer one can treat both kinds
  // alike: print a line and return None.
  try {
    std::array<double, 11> features;
    try {
      // Converted as the colour conversion's own argument would be, errors included.
      host::HostMat region = host::MatFromHost(jersey_region, "cvtColor", "src");
      {
        // Held only for the pixel work. The lock is back before either catch block or the result
        // array touches Python objects, also when the core throws.
        host::WithoutGil no_gil;
        features = mivra::ColorSignature(region.mat);
      }
    } catch (py::error_already_set&) {
      // Keeps an existing host error unchanged instead of letting the catch-all below convert it.
      throw;
    } catch (...) {
      host::RethrowAsHostError();
    }
    py::array_t<double> out(11);
    for (int k = 0; k < 11; ++k) out.mutable_at(k) = features[k];
    return std::move(out);
  } catch (py::error_already_set& e) {
    // Errors outside the family this test accepts are not swallowed and reach the caller.
    if (!host::IsExceptionFamily(e)) throw;
    host::Print("Error extracting color signature: " + host::ExceptionText(e));
    return py::none();
  }
}

py::object GetSpatialPosition(py::args args, py::kwargs kwargs) {
  auto [self, bbox, frame_width_arg, frame_height_arg] =
      host::BindArgs("Mivra._get_spatial_position", {"self", "bbox", "frame_width", "frame_height"},
                     args, kwargs);
  const mivra::Box box = ToBox(host::ArgBox(bbox));
  const int64_t frame_width = host::ArgInt64(frame_width_arg, "frame_width");
  const int64_t frame_height = host::ArgInt64(frame_height_arg, "frame_height");
  const auto xy = mivra::SpatialPosition(box, frame_width, frame_height);
  return py::make_tuple(xy.first, xy.second);
}

}  // namespace pymivra

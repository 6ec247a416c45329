// The line bindings: line detection in a frame, the border tests and the blacklist groups.
#include <pybind11/pybind11.h>

#include "mivra/projection/lines.h"
#include "mivra/projection/score.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/objects.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

using host::Param;

namespace {

// The borders as the host's set of names, in the rule's order.
py::object EdgeNames(unsigned edges) {
  // Each set bit adds one name, so kLeft | kTop gives {"left", "top"} and 0 gives an empty set,
  // which is false in a Python test.
  py::set names;
  if (edges & mivra::kLeft) names.add("left");
  if (edges & mivra::kRight) names.add("right");
  if (edges & mivra::kTop) names.add("top");
  if (edges & mivra::kBottom) names.add("bottom");
  // The local is a py::set and the return type a py::object, so the move hands the reference over
  // instead of taking a second one.
  return std::move(names);
}

}  // namespace

// Numbers are converted first, then the frame, then the mask; the detection itself runs without
// the GIL. A mask that cannot be converted is held back until the frame's own steps have run.
py::object ExtractMaskOfGroundLinesInImage(py::args args, py::kwargs kwargs) {
  auto [image_arg, ground_mask, blur_ksize, canny_low, canny_high, use_tophat,
        dilate_kernel_size, dilate_iterations] = host::BindArgs("extract_mask_of_ground_lines_in_image",
                          {"image", "ground_mask", Param("blur_ksize", py::int_(5)),
                           Param("canny_low", py::int_(30)), Param("canny_high", py::int_(100)),
                           Param("use_tophat", py::bool_(true)),
                           Param("dilate_kernel_size", py::int_(3)),
                           Param("dilate_iterations", py::int_(3))},
                          args, kwargs);
  mivra::LineDetectionParams params;
  params.blur_ksize = host::ArgInt64(blur_ksize, "blur_ksize");
  // The thresholds go through the integer conversion and are widened afterwards, so 30 reaches the
  // detector as 30.0.
  params.canny_low = static_cast<double>(host::ArgInt64(canny_low, "canny_low"));
  params.canny_high = static_cast<double>(host::ArgInt64(canny_high, "canny_high"));
  params.use_tophat = host::Truthy(use_tophat);
  params.dilate_kernel_size = host::ArgInt64(dilate_kernel_size, "dilate_kernel_size");
  params.dilate_iterations = host::ArgInt64(dilate_iterations, "dilate_iterations");
  host::HostMat image = host::MatFromHost(image_arg, "cvtColor", "src");
  host::HostMat ground;
  std::string ground_error;
  // The Try form stores the error text instead of throwing, which lets a frame error still come
  // out ahead of a mask error.
  const bool ground_ok = host::TryMatFromHost(ground_mask, "bitwise_and", "mask", &ground, &ground_error);
  const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(image.mat, params);
  cv::Mat lines;
  {
    // The inner scope ends the release, so the GIL is held again before an error is raised or the
    // result array is made.
    host::WithoutGil release;
    if (ground_ok) {
      lines = mivra::PredictedLines(edges, ground.mat);
    } else {
      edges.Edges();  // the frame-only steps fail first, as they run first
    }
  }
  // Reached only when Edges() did not throw; lines is still empty here, so it must not be
  // converted.
  if (!ground_ok) host::RaiseCv2Error(ground_error);
  return host::MatToHost(lines);
}

py::object NearEdges(py::args args, py::kwargs kwargs) {
  auto [x, y, w, h, t] =
      host::BindArgs("near_edges", {"x", "y", "W", "H", Param("t", py::int_(50))}, args, kwargs);
  return EdgeNames(mivra::NearEdgesOf<host::Number>(x, y, w, h, t));
}

py::object BothPointsSameDirection(py::args args, py::kwargs kwargs) {
  auto [pa, pb, w, h, t] = host::BindArgs(
      "both_points_same_direction", {"A", "B", "W", "H", Param("t", py::int_(100))}, args, kwargs);
  // Point A is unpacked and tested before B is touched, so when both are malformed the error is
  // the one for A.
  const host::NumberPoint a = host::NumberPointOf(pa);
  const unsigned edges_a = mivra::NearEdgesOf<host::Number>(a.x, a.y, w, h, t);
  const host::NumberPoint b = host::NumberPointOf(pb);
  const unsigned edges_b = mivra::NearEdgesOf<host::Number>(b.x, b.y, w, h, t);
  // Each point may be near several borders; one in common is enough, as with left and top against
  // left.
  return py::bool_(mivra::ShareABorder(edges_a, edges_b));
}

py::list BlacklistsToHost() {
  py::list groups;
  // The groups are copied into new lists, so edits the host makes to its `blacklists` do not reach
  // the core's defaults.
  for (const auto& group : mivra::DefaultBlacklists()) {
    py::list members;
    for (long long m : group) members.append(m);
    groups.append(members);
  }
  return groups;
}

}  // namespace pymivra

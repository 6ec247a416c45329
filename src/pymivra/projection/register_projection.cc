// Subsystem 3 on the module: projection, masks, line detection and the single-frame score.
// The bindings convert and test the host arguments, then run the core without the GIL.
#include <cmath>
#include <string>

#include <pybind11/pybind11.h>

#include <opencv2/imgproc.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/projection/projection.h"
#include "pymivra/registry.h"

namespace pymivra {

namespace {

using host::Param;

using host::Compare;

py::object Subtract(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object Multiply(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object HasAWideLine(py::args args, py::kwargs kwargs) {
  auto [mask_arg, ratio_arg] = host::BindArgs(
      "has_a_wide_line", {"mask", Param("max_aspect_ratio", py::float_(1.0))}, args, kwargs);
  const double max_aspect_ratio = host::ArgFloat(ratio_arg, "max_aspect_ratio");
  host::HostMat mask = host::MatFromHost(mask_arg, "findContours", "image");
  bool wide;
  {
    py::gil_scoped_release release;
    wide = mivra::HasAWideLine(mask.mat, max_aspect_ratio);
  }
  return py::bool_(wide);
}

// is_bowtie on anything with reshape. float32 and float64 arrays (every caller's case) run
// in the core in their own precision; other element types use the host's arithmetic.
py::object IsBowtie(py::args args, py::kwargs kwargs) {
  auto [points] = host::BindArgs("is_bowtie", {"points"}, args, kwargs);
  py::object pts = points.attr("reshape")(-1, 2);
  py::object rows[4];
  for (int i = 0; i < 4; ++i) rows[i] = pts[py::int_(i)];
  const int typenum = host::NumpyTypeNum(pts);
  auto coord = [&rows](int i, int j) { return rows[i][py::int_(j)]; };
  if (typenum == 11) {
    std::array<cv::Point2f, 4> quad;
    for (int i = 0; i < 4; ++i) {
      quad[i] = cv::Point2f(static_cast<float>(host::CoordinateAsDouble(coord(i, 0))),
                            static_cast<float>(host::CoordinateAsDouble(coord(i, 1))));
    }
    return py::bool_(mivra::IsBowtie(quad));
  }
  if (typenum == 12) {
    std::array<cv::Point2d, 4> quad;
    for (int i = 0; i < 4; ++i) {
      quad[i] = cv::Point2d(host::CoordinateAsDouble(coord(i, 0)),
                            host::CoordinateAsDouble(coord(i, 1)));
    }
    return py::bool_(mivra::IsBowtie(quad));
  }
  auto ccw = [](py::handle pa, py::handle pb, py::handle pc) {
    py::object ax = pa[py::int_(0)], ay = pa[py::int_(1)];
    py::object lhs = Multiply(Subtract(pc[py::int_(1)], ay), Subtract(pb[py::int_(0)], ax));
    py::object rhs = Multiply(Subtract(pb[py::int_(1)], ay), Subtract(pc[py::int_(0)], ax));
    return Compare(lhs, rhs, Py_GT);
  };
  auto intersect = [&ccw](py::handle p1, py::handle p2, py::handle q1, py::handle q2) {
    if (ccw(p1, q1, q2) == ccw(p2, q1, q2)) return false;
    return ccw(p1, p2, q1) != ccw(p1, p2, q2);
  };
  const bool bowtie = intersect(rows[0], rows[1], rows[2], rows[3]) ||
                      intersect(rows[1], rows[2], rows[3], rows[0]);
  return py::bool_(bowtie);
}

// The sums of the mask rules, with the host array's own arithmetic (any dtype).
py::object MaskSum(py::handle mask) { return mask.attr("sum")(); }

py::object ValidateMaskLines(py::args args, py::kwargs kwargs) {
  auto [mask_arg] = host::BindArgs("validate_mask_lines", {"mask"}, args, kwargs);
  py::object sum = MaskSum(mask_arg);
  if (Compare(sum, py::int_(0), Py_EQ)) mivra::RejectNoLines();
  if (Compare(sum, mask_arg.attr("size"), Py_EQ)) mivra::RejectFullLines();
  host::HostMat mask = host::MatFromHost(mask_arg, "findContours", "image");
  bool wide;
  {
    py::gil_scoped_release release;
    wide = mivra::HasAWideLine(mask.mat);
  }
  if (wide) mivra::RejectWideLine();
  return py::none();
}

py::object ValidateMaskGround(py::args args, py::kwargs kwargs) {
  auto [mask_arg] = host::BindArgs("validate_mask_ground", {"mask"}, args, kwargs);
  host::HostMat mask = host::MatFromHost(mask_arg, "connectedComponents", "image");
  int num_labels;
  {
    py::gil_scoped_release release;
    num_labels = mivra::CountLabels(mask.mat);
  }
  if (num_labels - 1 > 1) mivra::RejectGroundRegions(num_labels - 1);
  PyObject* share = PyNumber_TrueDivide(MaskSum(mask_arg).ptr(), mask_arg.attr("size").ptr());
  if (share == nullptr) throw py::error_already_set();
  py::object area_covered = py::reinterpret_steal<py::object>(share);
  if (Compare(area_covered, py::float_(0.9), Py_GE)) {
    mivra::RejectGroundShare(host::CoordinateAsDouble(area_covered));
  }
  return py::none();
}

std::vector<size_t> CornerSlots() {
  return {std::begin(mivra::kCornerSlots), std::end(mivra::kCornerSlots)};
}

py::object ValidateProjectedCorners(py::args args, py::kwargs kwargs) {
  auto [source_keypoints, homography_matrix] = host::BindArgs(
      "validate_projected_corners", {"source_keypoints", "homography_matrix"}, args, kwargs);
  host::RequireExactList(source_keypoints, "source_keypoints");
  // The four corner entries by index (index errors carry the list's own text), then converted.
  const mivra::Keypoints source = host::ReadSlots(source_keypoints, CornerSlots(), 30);
  host::HostMat h = host::MatFromHost(homography_matrix, "perspectiveTransform", "m");
  {
    py::gil_scoped_release release;
    mivra::ValidateProjectedCorners(source, h.mat);
  }
  return py::none();
}

bool FitsInt(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

py::object ProjectImageUsingKeypoints(py::args args, py::kwargs kwargs) {
  auto [image_arg, source_keypoints, destination_keypoints, width_arg, height_arg, inverse_arg] =
      host::BindArgs("project_image_using_keypoints",
                     {"image", "source_keypoints", "destination_keypoints", "destination_width",
                      "destination_height", Param("inverse", py::bool_(false))},
                     args, kwargs);
  host::RequireExactList(source_keypoints, "source_keypoints");
  host::RequireExactList(destination_keypoints, "destination_keypoints");
  const int64_t width = host::ArgInt64(width_arg, "destination_width");
  const int64_t height = host::ArgInt64(height_arg, "destination_height");
  const bool inverse = host::Truthy(inverse_arg);

  // Pair selection walks the two lists in step, taking both entries at each position, and
  // ends where either list ends now (the missing-point test runs host code, which may
  // shorten them).
  std::vector<size_t> kept;
  std::vector<py::object> kept_src;
  std::vector<std::pair<py::object, py::object>> kept_dst;
  size_t walked = 0;
  for (;; ++walked) {
    if (walked >= static_cast<size_t>(PyList_GET_SIZE(source_keypoints.ptr())) ||
        walked >= static_cast<size_t>(PyList_GET_SIZE(destination_keypoints.ptr()))) {
      break;
    }
    py::object src = host::ListItem(source_keypoints, walked);
    py::object dst = host::ListItem(destination_keypoints, walked);
    auto [x, y] = host::UnpackPair(dst);
    if (host::IsMissingPoint(x, y)) continue;
    kept.push_back(walked);
    kept_src.push_back(src);
    kept_dst.emplace_back(x, y);
  }
  if (kept.size() < 4) {
    throw mivra::ValueError("At least 4 valid keypoints are required for homography.");
  }
  // The point arrays: the kept source entries, then the kept destination coordinates.
  mivra::Keypoints source(std::max<size_t>(walked, 30), mivra::Keypoint(NAN, NAN));
  mivra::Keypoints destination(walked, mivra::Keypoint(0, 0));
  for (size_t k = 0; k < kept.size(); ++k) source[kept[k]] = host::ReadKeypoint(kept_src[k]).point;
  for (size_t k = 0; k < kept.size(); ++k) {
    destination[kept[k]] = mivra::Keypoint(host::CoordinateAsDouble(kept_dst[k].first),
                                           host::CoordinateAsDouble(kept_dst[k].second));
  }
  // The corner check reads the source list as it is after the warp.
  bool corners_missing = false;
  if (!inverse) {
    corners_missing = PyList_GET_SIZE(source_keypoints.ptr()) <= 29;
    if (!corners_missing) {
      const mivra::Keypoints corners = host::ReadSlots(source_keypoints, CornerSlots(), 30);
      for (int slot : mivra::kCornerSlots) source[slot] = corners[slot];
    }
  }
  host::HostMat image;
  std::string image_error;
  const bool image_ok =
      host::TryMatFromHost(image_arg, "warpPerspective", "src", &image, &image_error);
  if (!image_ok || !FitsInt(width) || !FitsInt(height) || corners_missing) {
    // The warp or the corner check fails: the fit still runs first and reports its own
    // failure.
    {
      py::gil_scoped_release release;
      mivra::FitHomography(source, destination, inverse);
    }
    if (!image_ok) host::RaiseCv2Error(image_error);
    if (!FitsInt(width) || !FitsInt(height)) {
      const char* index = FitsInt(width) ? "1" : "0";
      const std::string reason = std::string("Can't parse 'dsize'. Sequence item with index ") +
                                 index + " has a wrong type";
      host::RaiseCv2Error(std::string("OpenCV(") + CV_VERSION +
                          ") :-1: error: (-5:Bad argument) in function 'warpPerspective'\n"
                          "> Overload resolution failed:\n>  - " + reason + "\n>  - " +
                          reason + "\n");
    }
    throw mivra::IndexError("list index out of range");
  }
  cv::Mat warped;
  {
    py::gil_scoped_release release;
    warped = mivra::ProjectImageUsingKeypoints(image.mat, source, destination,
                                               static_cast<int>(width), static_cast<int>(height),
                                               inverse);
  }
  return host::MatToHost(warped);
}

py::object MasksToHost(const mivra::TemplateMasks& masks) {
  return py::make_tuple(host::MatToHost(masks.ground), host::MatToHost(masks.lines));
}

// Both mask extractions: the same conversion and result, with or without the rules.
template <mivra::TemplateMasks (*Extract)(const cv::Mat&)>
py::object ExtractMasks(const char* name, const py::args& args, const py::kwargs& kwargs) {
  auto [image_arg] = host::BindArgs(name, {"image"}, args, kwargs);
  host::HostMat image = host::MatFromHost(image_arg, "cvtColor", "src");
  mivra::TemplateMasks masks;
  {
    py::gil_scoped_release release;
    masks = Extract(image.mat);
  }
  return MasksToHost(masks);
}

py::object ExtractMasksForGroundAndLines(py::args args, py::kwargs kwargs) {
  return ExtractMasks<mivra::ExtractMasksForGroundAndLines>("extract_masks_for_ground_and_lines",
                                                            args, kwargs);
}

py::object ExtractMasksNoValidation(py::args args, py::kwargs kwargs) {
  return ExtractMasks<mivra::ExtractMasksNoValidation>(
      "extract_masks_for_ground_and_lines_no_validation", args, kwargs);
}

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
  params.canny_low = static_cast<double>(host::ArgInt64(canny_low, "canny_low"));
  params.canny_high = static_cast<double>(host::ArgInt64(canny_high, "canny_high"));
  params.use_tophat = host::Truthy(use_tophat);
  params.dilate_kernel_size = host::ArgInt64(dilate_kernel_size, "dilate_kernel_size");
  params.dilate_iterations = host::ArgInt64(dilate_iterations, "dilate_iterations");
  host::HostMat image = host::MatFromHost(image_arg, "cvtColor", "src");
  host::HostMat ground;
  std::string ground_error;
  const bool ground_ok = host::TryMatFromHost(ground_mask, "bitwise_and", "mask", &ground, &ground_error);
  const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(image.mat, params);
  cv::Mat lines;
  {
    py::gil_scoped_release release;
    if (ground_ok) {
      lines = mivra::PredictedLines(edges, ground.mat);
    } else {
      edges.Edges();  // the frame-only steps fail first, as they run first
    }
  }
  if (!ground_ok) host::RaiseCv2Error(ground_error);
  return host::MatToHost(lines);
}

py::object NearEdgesHost(py::handle x, py::handle y, py::handle w, py::handle h, py::handle t) {
  py::set edges;
  if (Compare(x, t, Py_LE)) edges.add("left");
  if (Compare(x, Subtract(w, t), Py_GE)) edges.add("right");
  if (Compare(y, t, Py_LE)) edges.add("top");
  if (Compare(y, Subtract(h, t), Py_GE)) edges.add("bottom");
  return std::move(edges);
}

py::object NearEdges(py::args args, py::kwargs kwargs) {
  auto [x, y, w, h, t] =
      host::BindArgs("near_edges", {"x", "y", "W", "H", Param("t", py::int_(50))}, args, kwargs);
  return NearEdgesHost(x, y, w, h, t);
}

py::object BothPointsSameDirection(py::args args, py::kwargs kwargs) {
  auto [pa, pb, w, h, t] = host::BindArgs(
      "both_points_same_direction", {"A", "B", "W", "H", Param("t", py::int_(100))}, args, kwargs);
  py::set edges_a = NearEdgesHost(pa[py::int_(0)], pa[py::int_(1)], w, h, t);
  py::set edges_b = NearEdgesHost(pb[py::int_(0)], pb[py::int_(1)], w, h, t);
  bool shared = false;
  if (edges_a.size() > 0 && edges_b.size() > 0) {
    for (py::handle name : edges_a) shared = shared || edges_b.contains(name);
  }
  return py::bool_(shared);
}

py::list BlacklistsToHost() {
  py::list groups;
  for (const auto& group : mivra::DefaultBlacklists()) {
    py::list members;
    for (long long m : group) members.append(m);
    groups.append(members);
  }
  return groups;
}

}  // namespace

void RegisterProjection(py::module_& m) {
  m.def("has_a_wide_line", &HasAWideLine);
  m.def("is_bowtie", &IsBowtie);
  m.def("validate_mask_lines", &ValidateMaskLines);
  m.def("validate_mask_ground", &ValidateMaskGround);
  m.def("validate_projected_corners", &ValidateProjectedCorners);
  m.def("project_image_using_keypoints", &ProjectImageUsingKeypoints,
        "Project image using homography from source to destination keypoints.");
  m.def("extract_masks_for_ground_and_lines", &ExtractMasksForGroundAndLines);
  m.def("extract_masks_for_ground_and_lines_no_validation", &ExtractMasksNoValidation);
  m.def("extract_mask_of_ground_lines_in_image", &ExtractMaskOfGroundLinesInImage,
        "Extract line mask from image using edge detection on ground region.");
  m.attr("blacklists") = BlacklistsToHost();
  m.def("near_edges", &NearEdges);
  m.def("both_points_same_direction", &BothPointsSameDirection);
  RegisterEvaluate(m);
}

}  // namespace pymivra

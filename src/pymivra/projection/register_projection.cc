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

[[noreturn]] void RaiseInvalidMask(const std::string& message) {
  PyErr_SetString(host::InvalidMaskType().ptr(), message.c_str());
  throw py::error_already_set();
}

py::object HasAWideLine(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("has_a_wide_line", {"mask", Param("max_aspect_ratio", py::float_(1.0))},
                          args, kwargs);
  const double max_aspect_ratio = host::ArgFloat(a[1], "max_aspect_ratio");
  host::HostMat mask = host::MatFromHost(a[0], "findContours", "image");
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
  auto a = host::BindArgs("is_bowtie", {"points"}, args, kwargs);
  py::object pts = a[0].attr("reshape")(-1, 2);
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
  auto a = host::BindArgs("validate_mask_lines", {"mask"}, args, kwargs);
  py::object sum = MaskSum(a[0]);
  if (Compare(sum, py::int_(0), Py_EQ)) RaiseInvalidMask("No projected lines");
  if (Compare(sum, a[0].attr("size"), Py_EQ)) {
    RaiseInvalidMask("Projected lines cover the entire image surface");
  }
  host::HostMat mask = host::MatFromHost(a[0], "findContours", "image");
  bool wide;
  {
    py::gil_scoped_release release;
    wide = mivra::HasAWideLine(mask.mat);
  }
  if (wide) RaiseInvalidMask("A projected line is too wide");
  return py::none();
}

py::object ValidateMaskGround(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("validate_mask_ground", {"mask"}, args, kwargs);
  host::HostMat mask = host::MatFromHost(a[0], "connectedComponents", "image");
  int num_labels;
  {
    py::gil_scoped_release release;
    num_labels = mivra::CountLabels(mask.mat);
  }
  if (num_labels - 1 > 1) {
    RaiseInvalidMask("Projected ground should be a single object, detected " +
                     std::to_string(num_labels - 1));
  }
  PyObject* share = PyNumber_TrueDivide(MaskSum(a[0]).ptr(), a[0].attr("size").ptr());
  if (share == nullptr) throw py::error_already_set();
  py::object area_covered = py::reinterpret_steal<py::object>(share);
  if (Compare(area_covered, py::float_(0.9), Py_GE)) {
    RaiseInvalidMask("Projected ground covers more than " +
                     mivra::FormatFixed(host::CoordinateAsDouble(area_covered) * 100, 2) +
                     "% of the image surface which is unrealistic");
  }
  return py::none();
}

// A list entry read as a keypoint; index errors carry the list's own text.
mivra::Keypoint ListKeypoint(py::handle list, Py_ssize_t i) {
  PyObject* item = PyList_GetItem(list.ptr(), i);
  if (item == nullptr) throw py::error_already_set();
  return host::KeypointFromHost(item);
}

py::object ValidateProjectedCorners(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("validate_projected_corners", {"source_keypoints", "homography_matrix"},
                          args, kwargs);
  host::RequireExactList(a[0], "source_keypoints");
  mivra::Keypoints source(30, mivra::Keypoint(NAN, NAN));
  for (int slot : {mivra::kCornerBottomLeft, mivra::kCornerBottomRight,
                   mivra::kCornerTopRight, mivra::kCornerTopLeft}) {
    source[slot] = ListKeypoint(a[0], slot);
  }
  host::HostMat h = host::MatFromHost(a[1], "perspectiveTransform", "m");
  {
    py::gil_scoped_release release;
    mivra::ValidateProjectedCorners(source, h.mat);
  }
  return py::none();
}

bool FitsInt(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

py::object ProjectImageUsingKeypoints(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("project_image_using_keypoints",
                          {"image", "source_keypoints", "destination_keypoints",
                           "destination_width", "destination_height",
                           Param("inverse", py::bool_(false))},
                          args, kwargs);
  host::RequireExactList(a[1], "source_keypoints");
  host::RequireExactList(a[2], "destination_keypoints");
  const int64_t width = host::ArgInt64(a[3], "destination_width");
  const int64_t height = host::ArgInt64(a[4], "destination_height");
  const bool inverse = host::Truthy(a[5]);

  // Pair selection reads every destination entry up to the shorter list; the point arrays
  // then hold the kept source entries and the kept destination entries.
  py::list src_list = py::reinterpret_borrow<py::list>(a[1]);
  py::list dst_list = py::reinterpret_borrow<py::list>(a[2]);
  const size_t n = std::min(src_list.size(), dst_list.size());
  std::vector<size_t> kept;
  std::vector<std::pair<py::object, py::object>> kept_dst;
  for (size_t i = 0; i < n; ++i) {
    auto [x, y] = host::UnpackPair(dst_list[i]);
    if (host::IsMissingPoint(x, y)) continue;
    kept.push_back(i);
    kept_dst.emplace_back(x, y);
  }
  if (kept.size() < 4) {
    throw mivra::ValueError("At least 4 valid keypoints are required for homography.");
  }
  mivra::Keypoints source(src_list.size(), mivra::Keypoint(NAN, NAN));
  mivra::Keypoints destination(dst_list.size(), mivra::Keypoint(0, 0));
  for (size_t i : kept) source[i] = host::KeypointFromHost(src_list[i]);
  for (size_t k = 0; k < kept.size(); ++k) {
    destination[kept[k]] = mivra::Keypoint(host::CoordinateAsDouble(kept_dst[k].first),
                                           host::CoordinateAsDouble(kept_dst[k].second));
  }
  if (!inverse) {
    for (int slot : {mivra::kCornerBottomLeft, mivra::kCornerBottomRight,
                     mivra::kCornerTopRight, mivra::kCornerTopLeft}) {
      if (static_cast<size_t>(slot) < src_list.size()) source[slot] = host::KeypointFromHost(src_list[slot]);
    }
  }
  host::HostMat image;
  std::string image_error;
  const bool image_ok = host::TryMatFromHost(a[0], "warpPerspective", "src", &image, &image_error);
  if (!image_ok || !FitsInt(width) || !FitsInt(height)) {
    // The warp refuses its arguments: the fit still runs first and reports its own failure.
    {
      py::gil_scoped_release release;
      mivra::FitHomography(source, destination, inverse);
    }
    if (!image_ok) host::RaiseCv2Error(image_error);
    const char* index = FitsInt(width) ? "1" : "0";
    const std::string reason =
        std::string("Can't parse 'dsize'. Sequence item with index ") + index + " has a wrong type";
    host::RaiseCv2Error(std::string("OpenCV(") + CV_VERSION +
                        ") :-1: error: (-5:Bad argument) in function 'warpPerspective'\n"
                        "> Overload resolution failed:\n>  - " + reason + "\n>  - " + reason + "\n");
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
  auto a = host::BindArgs(name, {"image"}, args, kwargs);
  host::HostMat image = host::MatFromHost(a[0], "cvtColor", "src");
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
  auto a = host::BindArgs("extract_mask_of_ground_lines_in_image",
                          {"image", "ground_mask", Param("blur_ksize", py::int_(5)),
                           Param("canny_low", py::int_(30)), Param("canny_high", py::int_(100)),
                           Param("use_tophat", py::bool_(true)),
                           Param("dilate_kernel_size", py::int_(3)),
                           Param("dilate_iterations", py::int_(3))},
                          args, kwargs);
  mivra::LineDetectionParams params;
  params.blur_ksize = host::ArgInt64(a[2], "blur_ksize");
  params.canny_low = static_cast<double>(host::ArgInt64(a[3], "canny_low"));
  params.canny_high = static_cast<double>(host::ArgInt64(a[4], "canny_high"));
  params.use_tophat = host::Truthy(a[5]);
  params.dilate_kernel_size = host::ArgInt64(a[6], "dilate_kernel_size");
  params.dilate_iterations = host::ArgInt64(a[7], "dilate_iterations");
  host::HostMat image = host::MatFromHost(a[0], "cvtColor", "src");
  host::HostMat ground;
  std::string ground_error;
  const bool ground_ok = host::TryMatFromHost(a[1], "bitwise_and", "mask", &ground, &ground_error);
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
  auto a = host::BindArgs("near_edges", {"x", "y", "W", "H", Param("t", py::int_(50))}, args,
                          kwargs);
  return NearEdgesHost(a[0], a[1], a[2], a[3], a[4]);
}

py::object BothPointsSameDirection(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("both_points_same_direction",
                          {"A", "B", "W", "H", Param("t", py::int_(100))}, args, kwargs);
  py::set edges_a = NearEdgesHost(a[0][py::int_(0)], a[0][py::int_(1)], a[2], a[3], a[4]);
  py::set edges_b = NearEdgesHost(a[1][py::int_(0)], a[1][py::int_(1)], a[2], a[3], a[4]);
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

// The homography bindings: the bow-tie test, the corner check and the image projection.
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "mivra/projection/homography.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

using host::Param;

// is_bowtie on anything with reshape. float32 and float64 arrays (every caller's case) run
// in the core in their own precision; other element types run the same rule on host numbers.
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
  std::array<host::NumberPoint, 4> quad;
  for (int i = 0; i < 4; ++i) quad[i] = host::NumberPointOf(rows[i]);
  return py::bool_(mivra::IsBowtieOf(quad));
}

namespace {

std::vector<size_t> CornerSlots() {
  return {std::begin(mivra::kCornerSlots), std::end(mivra::kCornerSlots)};
}

bool FitsInt(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

py::object ValidateProjectedCorners(py::args args, py::kwargs kwargs) {
  auto [source_keypoints, homography_matrix] = host::BindArgs(
      "validate_projected_corners", {"source_keypoints", "homography_matrix"}, args, kwargs);
  host::RequireExactList(source_keypoints, "source_keypoints");
  // The four corner entries by index (index errors carry the list's own text), then converted.
  const mivra::Keypoints source = host::ReadSlots(source_keypoints, CornerSlots(), 30);
  host::HostMat h = host::MatFromHost(homography_matrix, "perspectiveTransform", "m");
  {
    host::WithoutGil release;
    mivra::ValidateProjectedCorners(source, h.mat);
  }
  return py::none();
}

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
      host::WithoutGil release;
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
    host::WithoutGil release;
    warped = mivra::ProjectImageUsingKeypoints(image.mat, source, destination,
                                               static_cast<int>(width), static_cast<int>(height),
                                               inverse);
  }
  return host::MatToHost(warped);
}

}  // namespace pymivra

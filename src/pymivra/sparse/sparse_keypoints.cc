// _generate_sparse_template_keypoints and _generate_basic_sparse_template_keypoints.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "mivra/projection/homography.h"
#include "mivra/sparse/sparse_keypoints.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/output.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/sparse/sparse.h"

namespace pymivra {

namespace {

// Reads the first `count` entries of a host keypoint sequence by index as the scaling reads
// them: each unpacked into exactly two values; with kScaleCompare a y is read only for an
// x > 0 (an unread y stays NaN: never positive, so never scaled).
mivra::SourceKeypoints ReadTemplatePoints(py::handle sequence, size_t count,
                                          host::CoordinateRule rule) {
  std::vector<mivra::TemplatePoint> points;
  points.reserve(count);
  for (const host::HostKeypoint& k : host::ReadEntries(sequence, count, {rule})) {
    mivra::TemplatePoint p;
    p.x = k.point.x;
    p.y = k.point.y;
    p.x_is_int = k.x_is_int;
    points.push_back(p);
  }
  return mivra::SourceKeypoints(std::move(points),
                                PyTuple_Check(sequence.ptr()) ? "tuple" : "list");
}

size_t HostLength(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

py::list ToHostKeypoints(const std::vector<mivra::PixelPoint>& points) {
  py::list out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out[i] = py::make_tuple(py::int_(points[i].x), py::int_(points[i].y));
  }
  return out;
}

// The divisor of a scale factor: the template extent, or 1 when it compares equal to 0;
// then converted to double, as the host converts it.
double ScaleDivisor(py::handle template_max) {
  return host::Compare(template_max, py::int_(0), Py_EQ) ? 1.0 : host::HostFloat(template_max);
}

void PrintFallbackLine(const std::string& error_text) {
  host::Print("Line density analysis failed: " + error_text + ", using simple scaling");
}

// The frame's edges for the analysis. The frame is converted as cv2's cvtColor converts its
// source; a frame it cannot take fails when its edges are first needed, inside the
// analysis, with cv2's text.
mivra::FrameEdges FrameEdgesForAnalysis(py::handle frame, host::HostMat* mat) {
  std::string error;
  try {
    if (host::TryMatFromHost(frame, "cvtColor", "src", mat, &error)) {
      return mivra::FrameEdges::FromFrame(mat->mat);
    }
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    error = py::str(e.value());
  }
  return mivra::FrameEdges::FromError(cv::Size(),
                                      std::make_exception_ptr(mivra::RuntimeError(error)));
}

}  // namespace

py::object GenerateBasicSparseTemplateKeypoints(const py::args& args, const py::kwargs& kwargs) {
  static const char* kName = "_generate_basic_sparse_template_keypoints";
  auto [width, height, frame_image] = host::BindArgsCounted(
      kName, {"frame_width", "frame_height", {"frame_image", host::None()}}, args, kwargs);
  (void)frame_image;  // accepted and not used, as the plain scaling needs no frame
  const int64_t frame_width = host::ArgInt64(width, "frame_width");
  const int64_t frame_height = host::ArgInt64(height, "frame_height");
  py::object table = host::ModuleAttr("FOOTBALL_KEYPOINTS");
  // Only the first 32 entries are ever read; a shorter table fails at its end.
  const size_t n = std::min<size_t>(HostLength(table), mivra::kNumPitchKeypoints);
  const mivra::SourceKeypoints football =
      ReadTemplatePoints(table, n, host::CoordinateRule::kScaleMultiply);
  std::vector<mivra::PixelPoint> result;
  {
    host::WithoutGil nogil;
    result = mivra::GenerateBasicSparseTemplateKeypoints(frame_width, frame_height, football);
  }
  return ToHostKeypoints(result);
}

py::object GenerateSparseTemplateKeypoints(const py::args& args, const py::kwargs& kwargs) {
  static const char* kName = "_generate_sparse_template_keypoints";
  auto [width, height, frame] = host::BindArgsCounted(
      kName, {"frame_width", "frame_height", {"frame_image", host::None()}}, args, kwargs);
  const int64_t frame_width = host::ArgInt64(width, "frame_width");
  const int64_t frame_height = host::ArgInt64(height, "frame_height");

  // The template state, read now.
  py::object template_keypoints = host::ModuleAttr("_TEMPLATE_KEYPOINTS");
  py::object template_image = host::ModuleAttr("_TEMPLATE_IMAGE");
  py::object source =
      template_keypoints.is_none() ? host::ModuleAttr("FOOTBALL_KEYPOINTS") : template_keypoints;
  const size_t num_kps = HostLength(source);
  mivra::SparseTemplateState state;
  state.template_max_x = ScaleDivisor(host::ModuleAttr("_TEMPLATE_MAX_X"));
  state.template_max_y = ScaleDivisor(host::ModuleAttr("_TEMPLATE_MAX_Y"));

  const bool analysis = !frame.is_none() && !template_image.is_none() && !template_keypoints.is_none();
  mivra::SourceKeypoints points;
  try {
    points = ReadTemplatePoints(source, num_kps, host::CoordinateRule::kScaleCompare);
  } catch (py::error_already_set& e) {
    // The analysis reads the entries first, under its guard; the fallback then fails on the
    // same entry and that error reaches the caller.
    if (analysis && host::IsExceptionFamily(e)) PrintFallbackLine(py::str(e.value()));
    throw;
  } catch (py::builtin_exception& e) {
    if (analysis) PrintFallbackLine(e.what());
    throw;
  }
  if (template_keypoints.is_none()) {
    state.football_keypoints = std::move(points);
  } else {
    state.template_keypoints = std::move(points);
  }

  host::HostMat image;
  host::HostMat frame_mat;
  mivra::FrameEdges edges;
  if (analysis) {
    std::string image_error;
    if (!host::TryMatFromHost(template_image, "warpPerspective", "src", &image, &image_error)) {
      state.template_image_error = std::make_exception_ptr(mivra::RuntimeError(image_error));
    }
    edges = FrameEdgesForAnalysis(frame, &frame_mat);
  } else if (!template_image.is_none()) {
    state.template_image = cv::Mat();  // set, but the plain path never reads it
  }

  std::vector<mivra::PixelPoint> result;
  {
    host::WithoutGil nogil;
    // The template's preparation is kept across calls while its pixels stay the same.
    if (analysis) state.template_image = *mivra::SharedTemplateImage(image.mat);
    result = mivra::GenerateSparseTemplateKeypoints(frame_width, frame_height,
                                                    analysis ? &edges : nullptr, state);
  }
  return ToHostKeypoints(result);
}

}  // namespace pymivra

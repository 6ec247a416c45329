// The template loader and the process-wide template state: load_template_from_file,
// _optimize_opencv_threading, _initialize_template_variables, and the snapshot for the core.
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/records/template_state.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>

#include "mivra/records/pitch.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/records/records.h"

namespace pymivra {

namespace {

using host::ModuleAttr;
using host::SetModuleAttr;

// Python's max() over a non-empty list: the first of equal maxima wins.
py::object HostMax(const std::vector<py::object>& values) {
  // The list must not be empty, as front() has no value then; the caller returns early in that
  // case. The strict comparison keeps the earlier of two equals, so 3 before 3.0 stays the int 3.
  py::object best = values.front();
  for (size_t i = 1; i < values.size(); ++i) {
    if (host::Compare(values[i], best, Py_GT)) best = values[i];
  }
  return best;
}

bool GreaterThanZero(py::handle v) { return host::Compare(v, py::int_(0), Py_GT); }

// Steps 3.1 to 3.3: store what is still missing and recompute the extent.
void StoreTemplateAndExtent(py::handle template_keypoints, py::handle template_image) {
  // A value already stored wins over the argument. With neither, the module's TEMPLATE_KEYPOINTS
  // is stored, as the same object and not a copy.
  if (ModuleAttr("_TEMPLATE_KEYPOINTS").is_none()) {
    SetModuleAttr("_TEMPLATE_KEYPOINTS", template_keypoints.is_none()
                                             ? ModuleAttr("TEMPLATE_KEYPOINTS")
                                             : py::reinterpret_borrow<py::object>(template_keypoints));
  }
  // The image has no fallback. Left at None, it keeps InitializeTemplateVariables from returning
  // early, so the next call comes here again and can still store one.
  if (ModuleAttr("_TEMPLATE_IMAGE").is_none()) {
    if (!template_image.is_none()) {
      SetModuleAttr("_TEMPLATE_IMAGE", template_image);
    } else {
      host::Print("Warning: Template image not provided, some validation may be skipped");
    }
  }
  // Read back from the module, because the stored keypoints may be older ones and not the
  // argument.
  py::object keypoints = ModuleAttr("_TEMPLATE_KEYPOINTS");
  if (keypoints.is_none() || py::len(keypoints) == 0) return;
  std::vector<py::object> xs, ys;
  for (py::handle entry : keypoints) {
    auto [x, y] = host::UnpackPair(entry);
    // Both coordinates must be above zero for either to count: (0, 500) adds nothing, not even its
    // y.
    if (GreaterThanZero(x) && GreaterThanZero(y)) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  if (xs.empty()) return;
  // The two maxima are independent: (5, 200) and (900, 10) give an extent of 900 by 200, a corner
  // that no keypoint needs to occupy.
  SetModuleAttr("_TEMPLATE_MAX_X", HostMax(xs));
  SetModuleAttr("_TEMPLATE_MAX_Y", HostMax(ys));
}

}  // namespace

py::object LoadTemplateFromFile(py::handle template_image_path) {
  host::RequireExactStr(template_image_path, "template_image_path");
  const std::string path = template_image_path.cast<std::string>();
  cv::Mat image;
  {
    host::WithoutGil release;
    // imread reports a missing or undecodable file by returning an empty Mat, which is why the
    // emptiness test follows.
    image = cv::imread(path);
  }
  if (image.empty()) throw py::value_error("Could not load template image from " + path);
  // This is the module constant, not the stored _TEMPLATE_KEYPOINTS; loading leaves the template
  // state untouched, and the caller gets the constant's own list.
  py::object keypoints = ModuleAttr("TEMPLATE_KEYPOINTS");
  const size_t n = py::len(keypoints);
  if (n == 0) {
    throw py::value_error(
        "TEMPLATE_KEYPOINTS constant is empty. Please define keypoints in keypoint_evaluation");
  }
  // Four point pairs are the least that determine a homography.
  if (n < 4) {
    throw py::value_error("TEMPLATE_KEYPOINTS must have at least 4 keypoints, found " +
                          std::to_string(n));
  }
  host::LogInfo("Loaded template image: " + path);
  host::LogInfo("Using TEMPLATE_KEYPOINTS constant with " + std::to_string(n) + " keypoints");
  return py::make_tuple(host::MatToHost(image), keypoints);
}

void OptimizeOpenCvThreading() {
  if (host::Truthy(ModuleAttr("_OPENCV_THREADS_INITIALIZED"))) return;
  auto failure = host::CatchExceptionFamily([] {
    // The flag is set after the thread setting and before the printing. If the setting fails, the
    // next call tries again; if only the printing fails, the setting is not repeated.
    mivra::SetOpenCvSingleThreaded();
    SetModuleAttr("_OPENCV_THREADS_INITIALIZED", py::bool_(true));
    for (const std::string& line : mivra::OpenCvCpuInfoLines(cv::getBuildInformation())) {
      host::Print("OpenCV CPU info: " + line);
    }
  });
  if (failure) {
    host::Print("Warning: Could not optimize OpenCV threading: " + host::ExceptionText(*failure));
  }
}

void InitializeTemplateVariables(py::handle template_keypoints, py::handle template_image) {
  OptimizeOpenCvThreading();
  // Both must be stored for the early return; with just one of them the storing step runs and the
  // extent is recomputed.
  if (!ModuleAttr("_TEMPLATE_KEYPOINTS").is_none() && !ModuleAttr("_TEMPLATE_IMAGE").is_none()) {
    return;
  }
  // A failure caught here becomes a printed warning, and what was stored before it stays. A
  // malformed keypoint entry, for instance, leaves the keypoints stored and the extent at its
  // former value.
  auto failure = host::CatchExceptionFamily(
      [&] { StoreTemplateAndExtent(template_keypoints, template_image); });
  if (failure) host::Print("Warning: Could not load template: " + host::ExceptionText(*failure));
}

py::object LoadTemplateFromFileArgs(const py::args& args, const py::kwargs& kwargs) {
  auto [template_image_path] =
      host::BindArgs("load_template_from_file", {"template_image_path"}, args, kwargs);
  return LoadTemplateFromFile(template_image_path);
}

// Binding no arguments still has a purpose: a call that passes some is checked under the
// function's own name before the threading is touched.
void OptimizeOpenCvThreadingArgs(const py::args& args, const py::kwargs& kwargs) {
  host::BindNoArgs("_optimize_opencv_threading", args, kwargs);
  OptimizeOpenCvThreading();
}

void InitializeTemplateVariablesArgs(const py::args& args, const py::kwargs& kwargs) {
  auto [template_keypoints, template_image] =
      host::BindArgs("_initialize_template_variables",
                     {{"template_keypoints", host::None()}, {"template_image", host::None()}},
                     args, kwargs);
  InitializeTemplateVariables(template_keypoints, template_image);
}

}  // namespace pymivra

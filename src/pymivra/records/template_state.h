// The pitch template state in the module dictionary, for every area's bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "mivra/records/template_state.h"
#include "pymivra/host/arrays.h"

namespace pymivra {

namespace py = pybind11;

// A snapshot of the template state for the core, plus the host array its image points into.
// Take it with the GIL held at the start of a call; drop it with the GIL held.
struct HostTemplateSnapshot {
  mivra::TemplateSnapshot state;
  host::HostMat image;  // empty mat and null owner while no image is stored
};

// Reads _TEMPLATE_KEYPOINTS, _TEMPLATE_IMAGE, _TEMPLATE_MAX_X and _TEMPLATE_MAX_Y from the
// module now. Keypoint entries go through the host's unpacking and float(); an image that is
// cv2 would not take as a Mat raises cv2.error as cv2 words it, or, with `image_error`, is
// left out of the snapshot (as if unset) with cv2's text there. Other host errors propagate.
HostTemplateSnapshot TakeTemplateSnapshot(std::string* image_error = nullptr);

// _initialize_template_variables(template_keypoints, template_image) for internal callers
// (post-processing calls it directly, not through the module attribute).
void InitializeTemplateVariables(py::handle template_keypoints, py::handle template_image);

// load_template_from_file(template_image_path) for internal callers: (image, keypoints).
py::object LoadTemplateFromFile(py::handle template_image_path);

// _optimize_opencv_threading() for internal callers.
void OptimizeOpenCvThreading();

}  // namespace pymivra

#include "pymivra/adjust/adjust_host.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterAdjust(py::module_& m) {
  adjust::CaptureProjection(m);
  m.def("adjust_keypoints_to_avoid_invalid_mask", &adjust::AdjustKeypointsToAvoidInvalidMask);
  m.def("_validate_keypoints_corners", &adjust::ValidateKeypointsCorners);
  m.def("_adjust_keypoints_to_pass_validation", &adjust::AdjustKeypointsToPassValidation);
}

}  // namespace pymivra

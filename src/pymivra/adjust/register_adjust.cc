/*
 * Binds the keypoint adjustment functions to the host module in two separate steps, the first of
 * which also hands the module to CaptureProjection.
 */
#include "pymivra/adjust/adjust_host.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterAdjust(py::module_& m) {
  CaptureProjection(m);
  m.def("adjust_keypoints_to_avoid_invalid_mask", &AdjustKeypointsToAvoidInvalidMask);
  m.def("_validate_keypoints_corners", &ValidateKeypointsCorners);
}

void RegisterCornerRepair(py::module_& m) {
  m.def("_adjust_keypoints_to_pass_validation", &AdjustKeypointsToPassValidation);
}

}  // namespace pymivra

/*
 * Binds the two duplicate-removal functions to their Python names on the given module.
 */
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterDuplicates(py::module_& m) {
  m.def("validate_with_nearby_keypoints", &ValidateWithNearbyKeypoints);
  m.def("remove_duplicate_detections", &RemoveDuplicateDetections);
}

}  // namespace pymivra

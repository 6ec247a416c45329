/*
 * Binds the pass functions in two separate steps, so the adjustment pass can be registered apart
 * from the others.
 */
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterAdjustmentPass(py::module_& m) {
  m.def("calculate_and_adjust_keypoints", &CalculateAndAdjustKeypoints);
}

void RegisterPasses(py::module_& m) {
  m.def("fix_keypoints", &FixKeypoints);
  m.def("run_keypoints_post_processing", &RunKeypointsPostProcessing);
}

}  // namespace pymivra

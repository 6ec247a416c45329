#include "pymivra/postprocess/postprocess.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterPasses(py::module_& m) {
  m.def("calculate_and_adjust_keypoints", &postprocess::CalculateAndAdjustKeypoints);
  m.def("fix_keypoints", &postprocess::FixKeypoints);
  m.def("run_keypoints_post_processing", &postprocess::RunKeypointsPostProcessing);
}

}  // namespace pymivra

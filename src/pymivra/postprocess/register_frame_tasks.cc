/*
 * Binds the per-frame functions to underscore-prefixed Python names on the given module; each one
 * receives its call as raw args and kwargs.
 */
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterFrameTasks(py::module_& m) {
  m.def("_process_single_frame_for_prediction", &ProcessSingleFrameForPrediction);
  m.def("_generate_sparse_keypoints_for_frame", &GenerateSparseKeypointsForFrame);
  m.def("_evaluate_keypoints_for_frame", &EvaluateKeypointsForFrameTask);
  m.def("_calculate_keypoints_score", &CalculateKeypointsScore);
}

}  // namespace pymivra

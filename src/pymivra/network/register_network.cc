/*
 * Fills the extension module at start-up with the keypoint network's host interface. The building
 * blocks are registered before the network class, in the load order that network.h gives, and the
 * callable functions follow.
 */
#include <pybind11/pybind11.h>

#include "pymivra/network/network.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterNetwork(py::module_& m) {
  RegisterConstantsAndBlocks(m);
  RegisterNetworkClass(m);
  m.def("get_cls_net", &GetClsNetFunction, "Create keypoint detection model with softmax activation");
  m.def("get_cls_net_l", &GetClsNetLFunction, "Create line detection model with sigmoid activation");
  // Assigned as an attribute because the call returns a finished host object, not a C++ function
  // for def to bind.
  m.attr("run_inference") = RunInferenceFunction(m);
  m.def("preprocess_batch_fast", &PreprocessBatchFast,
        "Ultra-fast batch preprocessing using optimized tensor operations");
  m.def("extract_keypoints_from_heatmap", &ExtractKeypointsFromHeatmap, "");
  m.def("extract_keypoints_from_heatmap_fast", &ExtractKeypointsFromHeatmapFast,
        "Ultra-fast keypoint extraction optimized for speed");
  m.def("process_keypoints_vectorized", &ProcessKeypointsVectorized,
        "Ultra-fast vectorized keypoint processing");
  m.def("inference_batch", &InferenceBatchFunction,
        "Optimized batch inference for multiple frames");
  // The module exposes the same dict that get_mapped_keypoints reads, so a change made by the host
  // shows in later mappings.
  m.attr("map_keypoints") = MapKeypoints();
  m.def("get_mapped_keypoints", &GetMappedKeypoints, "Apply keypoint mapping to detection results");
  m.def("process_batch_input", &ProcessBatchInputFunction, "Process multiple input images in batch");
}

}  // namespace pymivra

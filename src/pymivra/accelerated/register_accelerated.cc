#include "pymivra/accelerated/accelerated.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterAccelerated(py::module_& m) {
  // In the order of start-up: the tensor warp and its score, the GPU caches (empty until first
  // use), then the scorers that use them.
  m.def("warp_image_pytorch", &WarpImagePytorchEntry);
  m.def("evaluate_keypoints_for_frame_gpu", &EvaluateKeypointsForFrameGpuEntry);
  for (const char* slot : {"_template_gpumat_cache", "_template_cache_key", "_cuda_available_cache",
                           "_cuda_module_cache", "_frame_gpumat_reusable", "_frame_gpumat_size"}) {
    m.attr(slot) = py::none();
  }
  m.def("evaluate_keypoints_for_frame_opencv_cuda", &EvaluateKeypointsForFrameOpencvCudaEntry);
  m.def("evaluate_keypoints_batch_gpu", &EvaluateKeypointsBatchGpuEntry);
  m.def("evaluate_keypoints_batch_for_frame", &EvaluateKeypointsBatchForFrameEntry);
}

}  // namespace pymivra

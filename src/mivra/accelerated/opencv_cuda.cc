#include "mivra/accelerated/opencv_cuda.h"

#include "mivra/projection/score.h"

namespace mivra {

bool OpenCvCudaWarpingCompiled() { return false; }

Score EvaluateKeypointsForFrameOpencvCuda(const Keypoints& template_keypoints,
                                          const Keypoints& frame_keypoints,
                                          const cv::Mat& /*frame*/, const FrameEdges& frame_edges,
                                          const TemplateImage& template_image) {
  return EvaluateKeypointsForFrame(template_keypoints, frame_keypoints, template_image,
                                   frame_edges);
}

}  // namespace mivra

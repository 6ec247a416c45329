// The single-frame scorer that warps the template with OpenCV's CUDA module
// (evaluate_keypoints_for_frame_opencv_cuda), as far as the core decides it.
#pragma once

#include <opencv2/core.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/util/score.h"

namespace mivra {

// Whether this build of the module was compiled against an OpenCV with CUDA warping
// (cudawarping). When false, the scorer below is the single-frame score.
bool OpenCvCudaWarpingCompiled();

// Whether the scorer below has run in this process. Its host-visible probe state (the
// module's CUDA cache slots) is set by the binding of whichever host call reached it.
bool OpenCvCudaScorerRan();

// Scores one set. Without OpenCV CUDA warping (this build's probe verdict is false) this is
// EvaluateKeypointsForFrame, lines included. `frame` is the frame's pixels (only the CUDA
// branch reads them). Throws only what the single-frame score throws.
Score EvaluateKeypointsForFrameOpencvCuda(const Keypoints& template_keypoints,
                                          const Keypoints& frame_keypoints,
                                          const cv::Mat& frame, const FrameEdges& frame_edges,
                                          const TemplateImage& template_image);

}  // namespace mivra

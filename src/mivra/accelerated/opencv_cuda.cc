/*
 * Forwards scoring to the plain single-frame scorer, leaving the frame's pixels unread, and raises
 * a process-wide flag that is never lowered.
 */
#include "mivra/accelerated/opencv_cuda.h"

#include <atomic>

#include "mivra/projection/score.h"

namespace mivra {

namespace {
// Relaxed access suffices because the flag publishes no other data.
std::atomic<bool> scorer_ran{false};
}  // namespace

bool OpenCvCudaWarpingCompiled() { return false; }

bool OpenCvCudaScorerRan() { return scorer_ran.load(std::memory_order_relaxed); }

Score EvaluateKeypointsForFrameOpencvCuda(const Keypoints& template_keypoints,
                                          const Keypoints& frame_keypoints,
                                          const cv::Mat& /*frame*/, const FrameEdges& frame_edges,
                                          const TemplateImage& template_image) {
  // Set before scoring, so a call that throws still counts.
  scorer_ran.store(true, std::memory_order_relaxed);
  return EvaluateKeypointsForFrame(template_keypoints, frame_keypoints, template_image,
                                   frame_edges);
}

}  // namespace mivra

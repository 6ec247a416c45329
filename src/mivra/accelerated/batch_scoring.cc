/*
 * Scores candidate keypoint sets against frame edges, trying the batched tensor evaluation first
 * and dropping to one-by-one scoring when it throws. The per-frame entry takes the template and
 * edges from its context, sends a lone set straight to the OpenCV scorer, and otherwise repeats
 * the edges once per set and calls the batch function. Failures are handled in two layers: the
 * batch function catches its own and rescores on the CPU, and the entry catches what still
 * escapes. Scores stay in the order of the input sets on every path.
 */
#include "mivra/accelerated/batch_scoring.h"

#include <exception>
#include <string>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/device.h"
#include "mivra/accelerated/opencv_cuda.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// `since` is an earlier WallClockSeconds() reading, not a duration: a reading taken 1.5 s ago
// gives "1.500s".
std::string Seconds(double since) { return FormatFixed(WallClockSeconds() - since, 3) + "s"; }

}  // namespace

std::vector<Score> EvaluateKeypointsBatchGpu(const Keypoints& template_keypoints,
                                             const std::vector<Keypoints>& sets,
                                             const std::vector<FrameEdges>& frames,
                                             const TemplateImage& template_image,
                                             const BatchScoringOptions& options) {
  const std::string device = ResolveTensorDevice(options.device);
  if (frames.empty()) return {};
  try {
    // The empty BatchGpuInputs carries no preset Step 1 errors, so only real failures can end the
    // batch here.
    return BatchGpuScores(template_keypoints, sets, frames, template_image, BatchGpuInputs{},
                          device, options);
  } catch (const std::exception& e) {
    Log(LogLevel::kError, "Batch GPU evaluation failed: " + FailureText(e) +
                              ", falling back to sequential CPU");
  }
  std::vector<Score> scores;
  // Both lists are indexed by i, hence the double bound. Nothing is caught in this loop, so one
  // throwing set discards the scores already gathered and the exception reaches the caller.
  for (size_t i = 0; i < sets.size() && i < frames.size(); ++i) {
    scores.push_back(
        EvaluateKeypointsForFrame(template_keypoints, sets[i], template_image, frames[i]));
  }
  return scores;
}

std::vector<Score> EvaluateKeypointsBatchForFrame(const FrameContext& context,
                                                  const std::vector<Keypoints>& sets,
                                                  const BatchScoringOptions& options) {
  if (sets.empty()) return {};
  const Keypoints& template_keypoints = context.snapshot.keypoints;
  const TemplateImage& template_image = context.template_image;
  // Read outside the try below, so a frame without edges throws to the caller instead of starting
  // the fallback.
  const FrameEdges& frame_edges = context.frame.edges.value();
  const cv::Mat& frame = context.frame.image;
  if (sets.size() == 1) {
    const double start = WallClockSeconds();
    const Score score = EvaluateKeypointsForFrameOpencvCuda(template_keypoints, sets[0],
                                                            frame, frame_edges,
                                                            template_image);
    PrintLine("[Single eval] Time: " + Seconds(start));
    return {score};
  }
  const double prep_start = WallClockSeconds();
  const std::vector<FrameEdges> frames(sets.size(), frame_edges);
  PrintLine("[Batch For Frame] Preparation: " + Seconds(prep_start) + " for " +
            std::to_string(sets.size()) + " candidates");
  try {
    const double batch_start = WallClockSeconds();
    std::vector<Score> scores =
        EvaluateKeypointsBatchGpu(template_keypoints, sets, frames, template_image, options);
    // This time includes the CPU rescoring when the batch failed inside the call, since that
    // failure does not surface here.
    PrintLine("[Batch For Frame] GPU batch call: " + Seconds(batch_start));
    return scores;
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning,
        std::string("Batch GPU evaluation failed: ") + e.what() + ", falling back to sequential");
  }
  std::vector<Score> scores;
  scores.reserve(sets.size());
  for (const Keypoints& set : sets) {
    // The try sits inside the loop so that a failing set costs only its own score. Pushing 0.0
    // keeps result i matched to set i: if the second of three sets throws, the result is {a, 0.0,
    // c}.
    try {
      scores.push_back(EvaluateKeypointsForFrameOpencvCuda(template_keypoints, set, frame,
                                                           frame_edges, template_image));
    } catch (const std::exception& e) {
      Log(LogLevel::kDebug, std::string("Error evaluating keypoints: ") + e.what());
      scores.push_back(Score::Float(0.0));
    }
  }
  return scores;
}

}  // namespace mivra

// The steps of the batched evaluation that need no tensor: the predicted lines of the sets
// that survive the mask rules, and the validity tests and score of one set. Internal to this
// folder (the binding uses BatchGpuScores).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/accelerated/batch_scoring.h"
#include "mivra/imaging/scratch.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/util/score.h"

namespace mivra {

// The text of a failure as the host shows it: libtorch's message without its C++ backtrace,
// every other exception's what().
std::string FailureText(const std::exception& e);

// What the host's snapshot of the arguments knows will fail, and where: the plain steps read
// the sets in Step 1 (pairs and their conversion) and again in Step 4 (comparisons), and make
// the template a tensor in Step 2. An error is thrown when the evaluation reaches that read.
struct BatchGpuInputs {
  std::vector<std::exception_ptr> step1_errors;  // by input position; null: none
  std::vector<std::exception_ptr> step4_errors;  // by input position; null: none
  std::exception_ptr template_error;
};

// The guarded section of evaluate_keypoints_batch_gpu: Steps 1 to 4 with their lines, in
// chunks of `options`' budget, on `device` (already resolved). `frames` is not empty. Throws
// whatever fails; the caller logs it and takes the per-set fallback.
std::vector<Score> BatchGpuScores(const Keypoints& template_keypoints,
                                  const std::vector<Keypoints>& sets,
                                  const std::vector<FrameEdges>& frames,
                                  const TemplateImage& template_image,
                                  const BatchGpuInputs& inputs, const std::string& device,
                                  const BatchScoringOptions& options);

// The ground of a surviving set: its input position (its frame), its whole-frame 0/1 mask and
// the bounding box of the mask's pixels.
struct SurvivorGround {
  size_t input_position = 0;
  const cv::Mat* ground = nullptr;
  cv::Rect ground_box;
  const BitImage* ground_bits = nullptr;  // the mask as bits (then `ground` is not read)
};

// Predicted lines of one set: `mask` holds the 0/1 lines inside `box`, or, when `bits` has
// words, `bits` holds them (and `mask` is not used); every pixel outside is 0. An empty box:
// no predicted pixel.
struct PredictedLinesSlot {
  cv::Mat mask;
  cv::Rect box;
  BitImage bits = {};
};

inline size_t ScratchBytes(const PredictedLinesSlot& slot) {
  return ScratchBytes(slot.mask) + ScratchBytes(slot.bits);
}

// The predicted lines of one surviving set, as bits: PredictedLinesInBox of its frame's edges
// in the box PredictedLinesBox gives. Throws what they throw.
PredictedLinesSlot PredictSurvivor(const std::vector<FrameEdges>& frames,
                                   const SurvivorGround& ground);
// The same into `slot`, whose storage is reused (a set's bits are tens to hundreds of KB).
void PredictSurvivor(const std::vector<FrameEdges>& frames, const SurvivorGround& ground,
                     PredictedLinesSlot* slot);

// The predicted lines of every surviving set, in order, on min(k, max(ProcessorCount(), 4))
// threads. A failing set logs the warning "Error in parallel mask extraction for batch <i>:
// <text>" and gets no predicted pixel; when the pool itself fails, the warning "Parallel mask
// extraction failed: <text>, falling back to sequential" and all sets again one by one, their
// failures thrown. `h` x `w` is the batch's frame size.
std::vector<PredictedLinesSlot> PredictSurvivorLines(const std::vector<FrameEdges>& frames,
                                                     const std::vector<SurvivorGround>& grounds,
                                                     int h, int w);

// Number of threads of the predicted-line pool for k sets.
size_t PredictedLinesWorkers(size_t k);

// Step 4 for one surviving set: the bounding-box share of its expected lines (`lines` cut to
// `lines_box`, at least one pixel), the keypoint extent tests on `set`, the stray-line share
// (below 0.9 passes) and the overlap score, in float32 as the tensor sums give them. Returns
// 0.0 for a rejected set, else the score limited to [0, 1]. `lines_count`, when not negative,
// is the lines' pixel count as the mask rules gave it (else they are counted here).
Score ScoreSurvivor(const Keypoints& set, const cv::Mat& lines, const cv::Rect& lines_box,
                    const PredictedLinesSlot& predicted, int h, int w, long long lines_count = -1);
// The same with the expected lines as bits over the whole frame and their pixel count
// `lines_count` (as the mask rules gave it).
Score ScoreSurvivor(const Keypoints& set, const BitImage& lines, const cv::Rect& lines_box,
                    const PredictedLinesSlot& predicted, int h, int w, long long lines_count);

}  // namespace mivra

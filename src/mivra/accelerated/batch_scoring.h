// Batched scoring of the candidate keypoint sets of one frame: the entry the candidate search
// calls (evaluate_keypoints_batch_for_frame) and the batched tensor evaluation behind it
// (evaluate_keypoints_batch_gpu).
//
// No libtorch header here: the candidate search includes this file.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/projection/frame_context.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/util/score.h"

namespace mivra {

// Step 1 of the batched evaluation made ahead of it: each set's homography, unset for a set
// the evaluation drops (fewer than 4 present points, twisted projected corners), or the error
// its fit throws. Making it prints and logs nothing, so a caller may make it before it waits
// for its turn (the candidate search does, before the batch semaphore) and hand it to the
// evaluation, which reads it at its Step 1 as it reads the fits it makes itself.
struct BatchFits {
  std::vector<std::optional<cv::Mat>> homographies;
  std::vector<std::exception_ptr> errors;  // null: none
};

// The fits of `sets` to `template_keypoints`, on a pool (one after another when no thread
// starts). Throws only Interrupted (util/interruption.h).
BatchFits FitBatchSets(const Keypoints& template_keypoints, const std::vector<Keypoints>& sets);

struct BatchScoringOptions {
  // Tensor device text: exactly "cuda" becomes "cpu" without a CUDA device; any other text
  // reaches libtorch unchanged (an unknown one fails inside the batch and takes its fallback).
  std::string device = "cuda";
  // Upper bound, in bytes, of the per-pixel tensors of one chunk of candidate sets. The sets
  // are evaluated in chunks along the candidates only, so the scores, lines and records are
  // those of one pass whatever the chunk size. The default keeps a call at 1080p with 42
  // sets well under 2 GB (small chunks also stay in cache: they are the fastest).
  size_t memory_budget_bytes = size_t{256} << 20;
  // When non-zero, at most this many sets per chunk (besides the budget).
  size_t max_sets_per_chunk = 0;
  // On the CPU, with a template whose channels are equal and piecewise constant, each set's
  // masks are decided from the template's constant areas and only the undecided pixels go
  // through the tensor ops (the same masks, one set at a time on a pool, nothing frame-sized
  // kept between sets). False: every pixel of every set through the ops, in chunks.
  bool decide_from_template = true;
  // FitBatchSets of these very sets and template keypoints, made ahead; null: the evaluation
  // fits the sets itself.
  const BatchFits* fits = nullptr;
};

// evaluate_keypoints_batch_for_frame: one Score per set of `sets`, in order.
//   - no set: an empty result, nothing printed or logged;
//   - one set: the OpenCV-CUDA single-frame scorer (the single-frame score where OpenCV has no
//     CUDA warping), then the line "[Single eval] Time: <s.3f>s";
//   - more: the line "[Batch For Frame] Preparation: ...", then the batched evaluation with
//     the frame's edges for every set and "[Batch For Frame] GPU batch call: ..."; when that
//     throws, a warning record "Batch GPU evaluation failed: <text>, falling back to
//     sequential" and the single-frame scorer per set (a set whose scoring throws: a debug
//     record "Error evaluating keypoints: <text>" and 0.0).
// `context` gives the template keypoints (template units; the snapshot's) and its prepared
// image, and the frame, which must be sized: its FrameEdges give the frame size and its lines
// (shared with every other scorer of the frame), its pixels are read only by the OpenCV-CUDA
// scorer in a build that has OpenCV's CUDA warping. The sets are frame pixels ((0, 0) =
// missing point). Lines go through PrintLine, records through Log. Throws
// std::bad_optional_access for a frame without edges, else only what the single-set path
// throws (in practice nothing: that scorer turns its failures into scores).
std::vector<Score> EvaluateKeypointsBatchForFrame(const FrameContext& context,
                                                  const std::vector<Keypoints>& sets,
                                                  const BatchScoringOptions& options = {});

// evaluate_keypoints_batch_gpu: set i scored against frame i (`frames[i]`; the height and
// width of frames[0] hold for every set). One Score per frame, in order: 0.0 for a set that
// cannot be fitted or fails a test, else its overlap share in [0, 1]; an empty `frames` gives
// an empty result at once. Prints the "[Batch GPU] Step ..." lines; any failure inside the
// evaluation logs "Batch GPU evaluation failed: <text>, falling back to sequential CPU" at
// error level and returns the single-frame score of every (set, frame) pair up to the
// shorter list. Throws only what that fallback throws.
std::vector<Score> EvaluateKeypointsBatchGpu(const Keypoints& template_keypoints,
                                             const std::vector<Keypoints>& sets,
                                             const std::vector<FrameEdges>& frames,
                                             const TemplateImage& template_image,
                                             const BatchScoringOptions& options = {});

}  // namespace mivra

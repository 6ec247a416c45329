// The two post-processing passes over a batch and the entry that runs them: the adjustment
// pass (duplicate removal and adjustment per frame) and the choice pass (per frame, the
// calculated keypoints against the sparse keypoints; the higher score wins, sparse on a tie).
//
// Both passes run their per-frame tasks on a pool of worker threads when the batch has more
// than 3 frames and more than one worker is allowed, else on the calling thread. Every worker
// of a pool is started before any task is handed out; a pool that cannot start prints the
// pass's fallback line and the tasks run once on the calling thread. Results are keyed by
// frame index, never by completion order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mivra/postprocess/frame_tasks.h"
#include "mivra/projection/lines.h"
#include "mivra/util/output.h"

namespace mivra {

// The frames of a batch by position: the edges of each frame's image, or none (no image for
// that position, or a position past the end).
using BatchFrames = std::vector<std::optional<FrameEdges>>;

// The frame at `i`, or null.
const FrameEdges* FrameAt(const BatchFrames& frames, size_t i);

// The pool size a pass derives when none is given: max(1, min(processor count, 32, frames)).
int64_t DefaultWorkerCount(size_t n_frames, const PostProcessContext& context);

// calculate_and_adjust_keypoints: one FrameAdjustResult per record, in frame order. Prints
// "Processing <n> frames in parallel using <w> workers..." on the pool path, the tasks'
// lines, "Error getting result from worker: <e>" / "Error processing frame: <e>" for a task
// that fails outside its own guard and "Parallel processing failed: <e>, falling back to
// sequential" when the pool cannot start. `num_workers` unset: DefaultWorkerCount.
// Propagates the processor count's error, PassAbort and the interrupt check's exception
// (after every running task has finished). With `choice_ahead` (the choice pass follows
// with the same frames and this frame size), each task with a frame also makes its frame's
// sparse keypoints and, with the template loaded, scores them, holding back what they print
// (util/output.h) for the choice pass to emit in their turn: the cores free while the pass's
// last frames finish do what the choice pass would do later on fewer of them.
struct ChoiceWork {
  IntKeypoints sparse;
  HeldOutput sparse_output;
  std::optional<Score> sparse_score;  // unset: not scored ahead
  HeldOutput score_output;
};
using ChoiceWorkAhead = std::vector<std::optional<ChoiceWork>>;  // by frame; unset: not done
struct ChoiceAhead {
  int64_t frame_width = 0;
  int64_t frame_height = 0;
  ChoiceWorkAhead* work = nullptr;  // required; sized to the records by the pass
};
std::vector<FrameAdjustResult> CalculateAndAdjustKeypoints(
    FrameRecords& records, const BatchFrames& frames, int64_t offset,
    std::optional<int64_t> num_workers, const PostProcessContext& context,
    const std::optional<ChoiceAhead>& choice_ahead = std::nullopt);

// fix_keypoints: sparse keypoints for every frame, then both scores of every frame, then per
// frame the choice, written into the records on the calling thread. `frame_results` may
// list a frame several times (the last entry counts) or not at all (not adjusted).
// Propagates, with the records from the failing frame on left as they were: errors of the
// record reads and writes, the processor count's error, PassAbort and the interrupt check's
// exception. `ahead`: the frames' work the adjustment pass did for this call (ChoiceAhead),
// used in place of doing it again; on the pool path a phase's tasks left with nothing but
// printing it run on the calling thread after the pool's.
void FixKeypoints(FrameRecords& records, const std::vector<FrameAdjustResult>& frame_results,
                  int64_t frame_width, int64_t frame_height, const BatchFrames& frames,
                  std::optional<int64_t> num_workers, const PostProcessContext& context,
                  const ChoiceWorkAhead* ahead = nullptr);

// run_keypoints_post_processing after the template initialisation: the adjustment pass, its
// timing line "calculate_and_adjust_keypoints time: <s> seconds", then the choice pass.
void RunKeypointsPostProcessing(FrameRecords& records, int64_t frame_width, int64_t frame_height,
                                const BatchFrames& frames, int64_t offset,
                                std::optional<int64_t> num_workers,
                                const PostProcessContext& context);

}  // namespace mivra

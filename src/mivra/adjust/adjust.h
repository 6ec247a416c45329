// Keypoint adjustment of one frame: from the frame's keypoints, a pool of up to 42 nearby
// candidate keypoint sets (the clamped input, single-keypoint moves along the measured
// misalignment, scalings, corner repair and nudges, corner shrinks), scored together by the
// candidate search; the best valid one wins.
//
// Keypoints are frame pixels in doubles; (0, 0) is a missing point. Candidates hold integral
// values only, every present point inside the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "mivra/adjust/metadata.h"
#include "mivra/candidates/candidate_search.h"
#include "mivra/projection/frame_context.h"
#include "mivra/util/score.h"

namespace mivra {

// The outcome of adjusting one frame's keypoints.
struct KeypointAdjustment {
  bool success = false;
  // Success: the winning candidate of the (re-clamped) pool. Failure: the input, unchanged
  // (not clamped).
  Keypoints keypoints;
  // Success: the winner's score as the candidate search gave it. Failure: 0.0.
  Score score = Score::Float(0.0);
  // Success: the winner's position in the pool and its metadata. Failure: -1 and empty.
  int64_t winner_index = -1;
  CandidateMetadata metadata;
};

// Scores a whole pool at once (the candidate lists in pool order), prints its own lines and
// names the winner's position.
using CandidateSearch = std::function<CandidateSearchResult(const std::vector<Keypoints>& candidates)>;

// adjust_keypoints_to_avoid_invalid_mask for one frame.
//   context          the frame number (printed and handed to the search); the frame, whose
//                    shared FrameEdges bound the candidates by its size and give the detected
//                    lines of the misalignment analysis (and of the search); the template
//                    state taken at the start of the call and its prepared image.
//   frame_keypoints  the frame's keypoint list (usually 32 entries), frame pixels.
//   num_workers      handed to the candidate search (unset = none).
// The pool goes to SearchBestCandidate with the same context, the gate of the process-wide
// batch semaphore.
// Early exit (nothing printed, no search): the template keypoints or image unset gives
// (false, frame_keypoints, 0.0). A missing frame (the host's None) has no FrameEdges: the
// caller takes that exit itself (a context whose frame has no edges throws
// std::bad_optional_access past the early exit).
// Otherwise prints, in order: the misalignment analysis's warning when it fails, "Evaluating
// n total candidates (including original) in batch for frame F...", the search's own lines,
// "Batch evaluation took S.SS seconds for n candidates for frame F" and, on success, "Best
// candidate: <metadata>, score: 0.xxxx".
// Throws (after the analysis's warning, before any evaluation line) ValueError "cannot
// convert float NaN to integer" or OverflowError "cannot convert float infinity to integer"
// for a present keypoint with a NaN or infinite coordinate; whatever the search throws;
// Interrupted (util/interruption.h) when the host stops the call between the analysis and the
// search.
// Safe to call from several threads at once (no shared state but the printer).
KeypointAdjustment AdjustKeypoints(const FrameContext& context, const Keypoints& frame_keypoints,
                                   std::optional<int64_t> num_workers = std::nullopt);

// The same with the search given by the caller (a test double, or another scorer); its
// winner index must lie in the pool, else the adjustment fails.
KeypointAdjustment AdjustKeypoints(const FrameContext& context, const Keypoints& frame_keypoints,
                                   const CandidateSearch& search);

}  // namespace mivra

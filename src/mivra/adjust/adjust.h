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
#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/records/template_state.h"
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
//   frame_number     the absolute frame number, printed and handed to the search.
//   frame_keypoints  the frame's keypoint list (usually 32 entries), frame pixels.
//   frame_edges      the frame's shared FrameEdges: its size bounds the candidates, its edges
//                    give the detected lines of the misalignment analysis (and of the search).
//   template_snapshot, template_image  the template state taken at the start of the call and
//                    its prepared image (TemplateImage(template_snapshot.image)).
//   num_workers      handed to the candidate search (unset = none).
// The pool goes to SearchBestCandidate with the same FrameEdges and template, the gate of the
// process-wide batch semaphore.
// Early exit (nothing printed, no search): the template keypoints or image unset gives
// (false, frame_keypoints, 0.0). A missing frame (the host's None) has no FrameEdges: the
// caller takes that exit itself.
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
KeypointAdjustment AdjustKeypoints(int64_t frame_number, const Keypoints& frame_keypoints,
                                   const FrameEdges& frame_edges,
                                   const TemplateSnapshot& template_snapshot,
                                   const TemplateImage& template_image,
                                   std::optional<int64_t> num_workers = std::nullopt);

// The same with the search given by the caller (a test double, or another scorer); its
// winner index must lie in the pool, else the adjustment fails.
KeypointAdjustment AdjustKeypoints(int64_t frame_number, const Keypoints& frame_keypoints,
                                   const FrameEdges& frame_edges,
                                   const TemplateSnapshot& template_snapshot,
                                   const TemplateImage& template_image,
                                   const CandidateSearch& search);

}  // namespace mivra

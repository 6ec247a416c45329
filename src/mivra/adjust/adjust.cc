/*
 * Adjusts one frame's keypoints in a fixed order: analyse the misalignment, build a pool of
 * candidates, have the search score the whole pool, and return the winner's entry. The core takes
 * the search as a function, and the other overload wraps SearchBestCandidate to fit it. A failed
 * analysis only costs a warning, while a search without a usable winner gives the input back.
 */
#include "mivra/adjust/adjust.h"

#include <string>
#include <utility>

#include "mivra/adjust/misalignment.h"
#include "mivra/adjust/pool.h"
#include "mivra/util/clock.h"
#include "mivra/util/interruption.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

// Success, score and winner index keep their failing defaults; only the keypoints are filled in.
KeypointAdjustment NoAdjustment(const Keypoints& frame_keypoints) {
  KeypointAdjustment result;
  result.keypoints = frame_keypoints;
  return result;
}

}  // namespace

KeypointAdjustment AdjustKeypoints(const FrameContext& context, const Keypoints& frame_keypoints,
                                   const CandidateSearch& search) {
  const TemplateSnapshot& snapshot = context.snapshot;
  if (!snapshot.keypoints_loaded || !snapshot.image_loaded()) {
    return NoAdjustment(frame_keypoints);
  }
  const FrameEdges& frame_edges = context.frame.edges.value();
  const MisalignmentAnalysis analysis = AnalyseMisalignment(
      frame_keypoints, frame_edges, snapshot.keypoints, context.template_image);
  if (analysis.failure) {
    PrintLine("Warning: Could not compute masks for misalignment analysis: " + *analysis.failure);
  }
  // Between the analysis and the search, the two long stages.
  CheckInterruption();
  const int64_t width = frame_edges.width(), height = frame_edges.height();
  // Clamping comes last, so the points that are scored are the very points returned. Candidates
  // and metadata share one index and must stay in step.
  const CandidatePool pool = ReclampPool(
      BuildCandidatePool(frame_keypoints, width, height, analysis.info, snapshot), width, height);

  const std::string n = std::to_string(pool.size());
  const std::string frame = std::to_string(context.frame_number);
  PrintLine("Evaluating " + n + " total candidates (including original) in batch for frame " +
            frame + "...");
  const double eval_start = WallClockSeconds();
  const CandidateSearchResult best = search(pool.candidates);
  const double eval_time = WallClockSeconds() - eval_start;
  PrintLine("Batch evaluation took " + FormatFixed(eval_time, 2) + " seconds for " + n +
            " candidates for frame " + frame);
  // The order matters: the winner is tested for presence before it is read. In a pool of 18, index
  // 17 is accepted and 18 is refused.
  if (!best.success || !best.winner || *best.winner >= pool.size()) {
    return NoAdjustment(frame_keypoints);
  }
  const size_t index = *best.winner;

  KeypointAdjustment result;
  result.success = true;
  result.keypoints = pool.candidates[index];
  result.score = best.score;
  result.winner_index = static_cast<int64_t>(index);
  result.metadata = pool.metadata[index];
  PrintLine("Best candidate: " + FormatCandidateMetadata(result.metadata) +
            ", score: " + FormatFixed(best.score.value, 4));
  return result;
}

KeypointAdjustment AdjustKeypoints(const FrameContext& context, const Keypoints& frame_keypoints,
                                   std::optional<int64_t> num_workers) {
  // The captures are references, which is enough because the search runs and ends within this
  // call.
  const CandidateSearch search = [&](const std::vector<Keypoints>& candidates) {
    CandidateSearchOptions options;
    options.num_workers = num_workers;
    return SearchBestCandidate(context, candidates, options);
  };
  return AdjustKeypoints(context, frame_keypoints, search);
}

}  // namespace mivra

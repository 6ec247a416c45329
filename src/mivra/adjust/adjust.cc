#include "mivra/adjust/adjust.h"

#include <string>
#include <utility>

#include "mivra/adjust/misalignment.h"
#include "mivra/adjust/pool.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

KeypointAdjustment NoAdjustment(const Keypoints& frame_keypoints) {
  KeypointAdjustment result;
  result.keypoints = frame_keypoints;
  return result;
}

}  // namespace

KeypointAdjustment AdjustKeypoints(int64_t frame_number, const Keypoints& frame_keypoints,
                                   const FrameEdges& frame_edges,
                                   const TemplateSnapshot& template_snapshot,
                                   const TemplateImage& template_image,
                                   const CandidateSearch& search) {
  if (!template_snapshot.keypoints_loaded || !template_snapshot.image_loaded()) {
    return NoAdjustment(frame_keypoints);
  }
  const MisalignmentAnalysis analysis = AnalyseMisalignment(
      frame_keypoints, frame_edges, template_snapshot.keypoints, template_image);
  if (analysis.failure) {
    PrintLine("Warning: Could not compute masks for misalignment analysis: " + *analysis.failure);
  }
  const int64_t width = frame_edges.width(), height = frame_edges.height();
  const CandidatePool pool = ReclampPool(
      BuildCandidatePool(frame_keypoints, width, height, analysis.info, template_snapshot), width,
      height);

  const std::string n = std::to_string(pool.size());
  const std::string frame = std::to_string(frame_number);
  PrintLine("Evaluating " + n + " total candidates (including original) in batch for frame " +
            frame + "...");
  const double eval_start = WallClockSeconds();
  const CandidateSearchResult best = search(pool.candidates);
  const double eval_time = WallClockSeconds() - eval_start;
  PrintLine("Batch evaluation took " + FormatFixed(eval_time, 2) + " seconds for " + n +
            " candidates for frame " + frame);
  if (!best.success || best.index >= pool.size()) return NoAdjustment(frame_keypoints);

  KeypointAdjustment result;
  result.success = true;
  result.keypoints = pool.candidates[best.index];
  result.score = best.score;
  result.winner_index = static_cast<int64_t>(best.index);
  result.metadata = pool.metadata[best.index];
  PrintLine("Best candidate: " + FormatCandidateMetadata(result.metadata) +
            ", score: " + FormatFixed(best.score.value, 4));
  return result;
}

KeypointAdjustment AdjustKeypoints(int64_t frame_number, const Keypoints& frame_keypoints,
                                   const FrameEdges& frame_edges,
                                   const TemplateSnapshot& template_snapshot,
                                   const TemplateImage& template_image,
                                   std::optional<int64_t> num_workers) {
  (void)num_workers;
  // Until the candidate search is wired in: the single-frame score of every candidate, the
  // first of the highest scores above 0 wins.
  const CandidateSearch search = [&](const std::vector<Keypoints>& candidates) {
    CandidateSearchResult best;
    double best_score = -1.0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Score score = EvaluateKeypointsForFrame(template_snapshot.keypoints, candidates[i],
                                                    template_image, frame_edges);
      if (score.value > 0 && score.value > best_score) {
        best_score = score.value;
        best = CandidateSearchResult{true, i, score};
      }
    }
    return best;
  };
  return AdjustKeypoints(frame_number, frame_keypoints, frame_edges, template_snapshot,
                         template_image, search);
}

}  // namespace mivra

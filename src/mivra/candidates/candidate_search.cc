#include "mivra/candidates/candidate_search.h"

#include <algorithm>

#include "mivra/projection/score.h"
#include "mivra/util/output.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

std::shared_ptr<BatchGate> ProcessBatchGate() {
  return std::make_shared<SemaphoreGate>(ProcessBatchSemaphore());
}

size_t FallbackPoolSize(size_t processor_count, size_t num_candidates) {
  return std::min(std::max<size_t>(processor_count, 4), num_candidates);
}

// First, simple form: every set scored by the single-frame score under one permit; the
// lowest index among the highest positive scores wins.
CandidateSearchResult SearchBestCandidate(int64_t frame_number,
                                          const std::vector<Keypoints>& candidates,
                                          const CandidateFrame& frame,
                                          const TemplateSnapshot& template_state,
                                          const TemplateImage& template_image,
                                          const CandidateSearchOptions& options) {
  PrintLine("[Parallel Eval] Starting evaluation for " + std::to_string(candidates.size()) +
            " candidates (frame " + std::to_string(frame_number) + ")");
  CandidateSearchResult best;
  if (candidates.empty() || !frame.sized()) return best;
  std::shared_ptr<BatchGate> gate =
      options.gate_source ? options.gate_source() : ProcessBatchGate();
  std::vector<Score> scores;
  gate->Enter();
  for (const Keypoints& set : candidates) {
    scores.push_back(EvaluateKeypointsForFrame(template_state.keypoints, set, template_image,
                                               *frame.edges));
  }
  gate->Exit(nullptr);
  const size_t n = std::min({candidates.size(), options.num_choosable, scores.size()});
  for (size_t i = 0; i < n; ++i) {
    if (scores[i].value > 0 && scores[i].value > best.score.value) {
      best = CandidateSearchResult{true, scores[i], i};
    }
  }
  return best;
}

}  // namespace mivra

#include "mivra/candidates/candidate_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "mivra/accelerated/batch_scoring.h"
#include "mivra/accelerated/device.h"
#include "mivra/candidates/check_and_evaluate.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/output.h"
#include "mivra/util/process_wide.h"
#include "mivra/util/pyformat.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

const char kPrefix[] = "[Parallel Eval] ";

std::string Seconds(double seconds) { return FormatFixed(seconds, 3) + "s"; }

// Every fallback check of the process at once: at most max(P, 4), whatever the number of
// searches falling back together. Made once, under no static's guard: it joins the fork
// registry (fork_registry.h).
BatchSemaphore& FallbackCheckSlots() {
  static std::atomic<BatchSemaphore*> made{nullptr};
  return MadeOnce(made, [] {
    return new BatchSemaphore(static_cast<int64_t>(std::max<size_t>(ProcessorCount(), 4)));
  });
}

const UnreadableEntries& UnreadableOf(const CandidateSearchOptions& options, size_t i) {
  static const auto& kNone = *new UnreadableEntries;  // never destroyed, as above
  return i < options.unreadable.size() ? options.unreadable[i] : kNone;
}

bool RefusedByCheck(const CandidateSearchOptions& options, size_t i) {
  return i < options.refused.size() && options.refused[i];
}

size_t NumChoosable(const std::vector<Keypoints>& candidates,
                    const CandidateSearchOptions& options) {
  return std::min(candidates.size(), options.num_choosable);
}

// The sets as the batched scorer takes them: a set with unreadable entries goes as an empty
// set, which scores 0.0 as any set the scorer cannot read.
std::vector<Keypoints> ReadableSets(const std::vector<Keypoints>& candidates,
                                    const CandidateSearchOptions& options) {
  if (options.unreadable.empty()) return candidates;
  std::vector<Keypoints> sets = candidates;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (!UnreadableOf(options, i).empty()) sets[i].clear();
  }
  return sets;
}

// The batched scorer call on the sets as it takes them (ReadableSets): one score per set, in
// order. A frame without a size fails every set's score the way the single-frame score fails
// on it. `fits`: the sets' Step 1 fits made ahead, or null.
std::vector<Score> ScoreBatch(const FrameContext& context, const std::vector<Keypoints>& sets,
                              const BatchFits* fits, const std::string& device) {
  const CandidateFrame& frame = context.frame;
  if (!frame.sized()) {
    std::vector<Score> scores;
    for (size_t i = 0; i < sets.size(); ++i) {
      PrintLine("Unexpected error in keypoint evaluation: " + frame.size_error);
      scores.push_back(Score::Float(0.0));
    }
    return scores;
  }
  BatchScoringOptions batch_options;
  batch_options.device = device;
  batch_options.fits = fits;
  return EvaluateKeypointsBatchForFrame(context, sets, batch_options);
}

// "cuda" only where the tensor library reports a device.
std::string ChooseDevice() { return TensorCudaAvailable() ? "cuda" : "cpu"; }

CandidateSearchResult SequentialPath(const FrameContext& context,
                                     const std::vector<Keypoints>& candidates,
                                     const CandidateSearchOptions& options) {
  PrintLine(std::string(kPrefix) + "Template not available, using sequential evaluation");
  CandidateSearchResult best;
  const size_t n = NumChoosable(candidates, options);
  for (size_t i = 0; i < n; ++i) {
    CheckInterruption();
    if (RefusedByCheck(options, i)) continue;
    try {
      const CandidateCheck check =
          CheckAndEvaluateKeypoints(context, candidates[i], UnreadableOf(options, i));
      if (check.is_valid && check.score.value > best.score.value) {
        best = CandidateSearchResult{check.is_valid, check.score, i};
      }
    } catch (const std::exception&) {
      // A candidate whose check fails only leaves the competition.
    }
  }
  return best;
}

CandidateSearchResult BatchedPath(const FrameContext& context,
                                  const std::vector<Keypoints>& candidates,
                                  const CandidateSearchOptions& options, BatchGate& gate,
                                  double func_start, double lock_get_time, double import_time,
                                  double check_time) {
  const std::string device = ChooseDevice();
  PrintLine(std::string(kPrefix) + "Using device: " + device);

  // The sets' fits need no turn of the gate: made while this frame waits for it, they leave
  // the turns to the pixel work. The batch reads them at its Step 1 (errors too).
  const std::vector<Keypoints> sets = ReadableSets(candidates, options);
  std::optional<BatchFits> fits;
  if (context.frame.sized() && sets.size() > 1) {
    fits = FitBatchSets(context.snapshot.keypoints, sets);
  }

  const double lock_start = WallClockSeconds();
  gate.Enter();
  double lock_acquired = 0, eval_time = 0;
  std::vector<Score> scores;
  // What the scorer prints inside a silent gate waits for its exit, in its order: a permit
  // held while a line waits its turn for the host's lock is time lost to the frames waiting
  // for a permit.
  HeldOutput batch_output;
  // Every way out of the scope passes through the gate, a stop request too (it would keep
  // the permit for good otherwise).
  const auto exit_with_error = [&gate, &batch_output] {
    const bool swallowed = gate.Exit(std::current_exception());
    batch_output.Emit();
    if (!swallowed) throw;
    // A gate that swallows the error leaves the scores and their timing unset.
    throw RuntimeError(
        "cannot access local variable 'eval_time' where it is not associated with a value");
  };
  try {
    // The wait for the gate may have been long.
    CheckInterruption();
    lock_acquired = WallClockSeconds();
    const double eval_start = WallClockSeconds();
    {
      std::optional<HoldOutput> hold;
      if (gate.Silent()) hold.emplace(&batch_output);
      scores = ScoreBatch(context, sets, fits ? &*fits : nullptr, device);
    }
    eval_time = WallClockSeconds() - eval_start;
  } catch (const std::exception&) {
    exit_with_error();
  } catch (const Interrupted&) {
    exit_with_error();
  }
  gate.Exit(nullptr);
  batch_output.Emit();
  const double lock_total = WallClockSeconds() - lock_start;
  PrintLine(std::string(kPrefix) + "Semaphore wait: " + Seconds(lock_acquired - lock_start) +
            ", GPU eval: " + Seconds(eval_time) + ", Semaphore total: " + Seconds(lock_total));

  const double find_best_start = WallClockSeconds();
  CandidateSearchResult best;
  if (const auto winner = ChooseBatchedWinner(scores, NumChoosable(candidates, options))) {
    best = CandidateSearchResult{true, scores[*winner], winner};
  }
  PrintLine(std::string(kPrefix) + "Find best: " + Seconds(WallClockSeconds() - find_best_start));
  PrintLine(std::string(kPrefix) + "Total function time: " +
            Seconds(WallClockSeconds() - func_start) + " (lock_get: " + Seconds(lock_get_time) +
            ", import: " + Seconds(import_time) + ", check: " + Seconds(check_time) + ")");
  return best;
}

CandidateSearchResult FallbackPath(const FrameContext& context,
                                   const std::vector<Keypoints>& candidates,
                                   const CandidateSearchOptions& options) {
  const size_t processors =
      options.processor_count > 0 ? options.processor_count : ProcessorCount();
  const size_t pool_size = FallbackPoolSize(processors, candidates.size());
  const size_t n = NumChoosable(candidates, options);

  // Each task keeps its own result; the choice runs on the calling thread after the join.
  std::vector<std::optional<Score>> qualified(n);
  ParallelFor(n, pool_size, [&](size_t i) {
    if (RefusedByCheck(options, i)) return;
    try {
      BatchSemaphore::Guard slot(FallbackCheckSlots());
      const CandidateCheck check =
          CheckAndEvaluateKeypoints(context, candidates[i], UnreadableOf(options, i));
      if (check.is_valid && check.score.value > 0) qualified[i] = check.score;
    } catch (const std::exception&) {
      // A failing task only leaves the competition.
    }
  });
  // The lowest index among equal top scores: no result depends on which task finished first.
  CandidateSearchResult best;
  for (size_t i = 0; i < n; ++i) {
    if (qualified[i] && qualified[i]->value > best.score.value) {
      best = CandidateSearchResult{true, *qualified[i], i};
    }
  }
  return best;
}

}  // namespace

std::shared_ptr<BatchGate> ProcessBatchGate() {
  return std::make_shared<SemaphoreGate>(ProcessBatchSemaphore());
}

namespace {
BatchGateSource& DefaultGateSource() {
  // Never destroyed: a loop's thread may use it.
  static std::atomic<BatchGateSource*> made{nullptr};
  return MadeOnce(made, [] { return new BatchGateSource; });
}
}  // namespace

void SetDefaultBatchGateSource(BatchGateSource source) { DefaultGateSource() = std::move(source); }

std::optional<size_t> ChooseBatchedWinner(const std::vector<Score>& scores, size_t num_choosable) {
  std::optional<size_t> winner;
  double best_score = -1.0;
  const size_t n = std::min(scores.size(), num_choosable);
  for (size_t i = 0; i < n; ++i) {
    const double score = scores[i].value;
    if (score > 0 && score > best_score) {
      best_score = score;
      winner = i;
    }
  }
  return winner;
}

size_t FallbackPoolSize(size_t processor_count, size_t num_candidates) {
  return std::min(std::max<size_t>(processor_count, 4), num_candidates);
}

CandidateSearchResult SearchBestCandidate(const FrameContext& context,
                                          const std::vector<Keypoints>& candidates,
                                          const CandidateSearchOptions& options) {
  const double func_start = WallClockSeconds();
  PrintLine(std::string(kPrefix) + "Starting evaluation for " + std::to_string(candidates.size()) +
            " candidates (frame " + std::to_string(context.frame_number) + ")");
  if (candidates.empty()) return CandidateSearchResult{};

  const double lock_get_start = WallClockSeconds();
  const BatchGateSource& source = options.gate_source ? options.gate_source : DefaultGateSource();
  const std::shared_ptr<BatchGate> gate = source ? source() : ProcessBatchGate();
  if (!gate) throw RuntimeError("no batch semaphore");
  const double lock_get_time = WallClockSeconds() - lock_get_start;
  PrintLine(std::string(kPrefix) + "Got GPU semaphore in " + Seconds(lock_get_time));

  try {
    const double import_start = WallClockSeconds();
    const double import_time = WallClockSeconds() - import_start;
    const double check_start = WallClockSeconds();
    if (!context.snapshot.image_loaded() || !context.snapshot.keypoints_loaded) {
      return SequentialPath(context, candidates, options);
    }
    const double check_time = WallClockSeconds() - check_start;
    PrintLine(std::string(kPrefix) + "Template available, using GPU batch evaluation");
    return BatchedPath(context, candidates, options, *gate, func_start, lock_get_time, import_time,
                       check_time);
  } catch (const std::exception& e) {
    PrintLine("Error in PyTorch batch evaluation: " + ExceptionText(e) +
              ", falling back to threaded evaluation");
    PrintTraceback(std::current_exception());
  }
  return FallbackPath(context, candidates, options);
}

}  // namespace mivra

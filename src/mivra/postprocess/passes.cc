#include "mivra/postprocess/passes.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "mivra/imaging/scratch.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/output.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/pyformat.h"
#include "mivra/util/task_pool.h"

namespace mivra {

namespace {

constexpr size_t kMaxPoolWorkers = 32;

// How one phase of a pass treats its per-frame tasks. `run(i)` runs task i and keeps its
// result in the phase's own slot i (on a worker or on the calling thread); the rest runs on
// the calling thread.
struct Phase {
  std::function<void(size_t)> run;
  // Tasks whose work was done ahead (what is left is a line or two to print); may be empty.
  // On a pool they run on the calling thread once the pool's tasks are done: a pool thread
  // each, they would queue for the host's lock one behind the other, each waiting for the
  // previous one's thread to hand it over.
  std::function<bool(size_t)> done_ahead;
  std::function<void()> pool_starting;                             // before the first task
  std::function<void(size_t, const std::string&)> pool_task_failed;
  std::function<void(size_t, const std::string&)> sequential_task_failed;
  std::function<void(const std::string&)> pool_failed;             // then the sequential run
};

// The task-running rule of both passes: the pool when there are more than 3 frames and more
// than one worker (the tasks done ahead then after it, on the calling thread), else (and after
// a pool that failed as a whole) the sequential loop.
void RunPhase(size_t n_frames, int64_t num_workers, const Phase& phase) {
  // Task i on the calling thread, its failure reported by `failed`.
  const auto run_here = [&](size_t i, const auto& failed) {
    CheckInterruption();
    try {
      phase.run(i);
    } catch (const std::exception& e) {
      failed(i, e.what());
    }
  };
  if (n_frames > 3 && num_workers > 1) {
    std::vector<size_t> pooled, here;
    for (size_t i = 0; i < n_frames; ++i) {
      (phase.done_ahead && phase.done_ahead(i) ? here : pooled).push_back(i);
    }
    bool pool_ran = false;
    try {
      phase.pool_starting();
      RunOnTaskPool(
          pooled.size(), static_cast<size_t>(std::min<int64_t>(num_workers, pooled.size())),
          [&](size_t k) { phase.run(pooled[k]); },
          [&](size_t k, std::exception_ptr error) {
            if (!error) return;
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              phase.pool_task_failed(pooled[k], e.what());
            }
          },
          [] { CheckInterruption(); });
      pool_ran = true;
    } catch (const std::exception& e) {
      phase.pool_failed(e.what());
    }
    if (pool_ran) {
      for (size_t i : here) run_here(i, phase.pool_task_failed);
      return;
    }
  }
  for (size_t i = 0; i < n_frames; ++i) run_here(i, phase.sequential_task_failed);
}

int64_t WorkerCount(std::optional<int64_t> num_workers, size_t n_frames,
                    const PostProcessContext& context) {
  return num_workers ? *num_workers : DefaultWorkerCount(n_frames, context);
}

std::string ElapsedText(double start_time) {
  return FormatPythonFloat(WallClockSeconds() - start_time);
}

// The choice pass's work for one frame, its output held back; unset when any of it fails
// (the choice pass meets the failure in its own turn).
std::optional<ChoiceWork> DoChoiceWork(const ChoiceAhead& ahead, const FrameEdges& frame,
                                       const PostProcessContext& context) {
  ChoiceWork work;
  try {
    {
      HoldOutput hold(&work.sparse_output);
      work.sparse =
          GenerateFrameSparseKeypoints(ahead.frame_width, ahead.frame_height, &frame, context);
    }
    if (context.template_loaded()) {
      HoldOutput hold(&work.score_output);
      work.sparse_score = ScoreFrameKeypoints(work.sparse, frame, context);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return work;
}

const ChoiceWork* WorkOf(const ChoiceWorkAhead* ahead, size_t i) {
  if (ahead == nullptr || i >= ahead->size() || !(*ahead)[i]) return nullptr;
  return &*(*ahead)[i];
}

}  // namespace

const FrameEdges* FrameAt(const BatchFrames& frames, size_t i) {
  if (i >= frames.size() || !frames[i]) return nullptr;
  return &*frames[i];
}

int64_t DefaultWorkerCount(size_t n_frames, const PostProcessContext& context) {
  const size_t max_cpu_workers = std::min(context.processor_count(), kMaxPoolWorkers);
  const size_t max_workers = std::min(n_frames, max_cpu_workers);
  return static_cast<int64_t>(std::max<size_t>(1, max_workers));
}

namespace {

// Each frame's calculated keypoints and, where its adjustment succeeded, that adjustment's
// result (null elsewhere).
struct CalculatedKeypoints {
  std::vector<IntKeypoints> keypoints;
  std::vector<const FrameAdjustResult*> pre_calculated;
};

// A frame whose adjustment failed competes with the keypoints of the nearest earlier frame
// whose adjustment succeeded.
CalculatedKeypoints ReadCalculatedKeypoints(FrameRecords& records,
                                            const std::vector<FrameAdjustResult>& frame_results) {
  const size_t n = records.size();
  std::map<int64_t, const FrameAdjustResult*> by_frame;
  for (const FrameAdjustResult& r : frame_results) by_frame[r.frame_index] = &r;
  CalculatedKeypoints out;
  out.keypoints.resize(n);
  out.pre_calculated.assign(n, nullptr);
  std::optional<IntKeypoints> last_success;
  for (size_t i = 0; i < n; ++i) {
    IntKeypoints own = records.ReadConverted(i);
    auto it = by_frame.find(static_cast<int64_t>(i));
    if (it != by_frame.end() && it->second->adjusted_success) {
      out.pre_calculated[i] = it->second;
      last_success = own;
      out.keypoints[i] = std::move(own);
    } else {
      out.keypoints[i] = last_success ? *last_success : std::move(own);
    }
  }
  return out;
}

// The choice pass's sparse phase: every frame's sparse keypoints (the work done ahead replayed
// with its held lines), MissingKeypointList() for a frame whose task failed.
std::vector<IntKeypoints> SparsePhase(size_t n, int64_t workers, int64_t frame_width,
                                      int64_t frame_height, const BatchFrames& frames,
                                      const PostProcessContext& context,
                                      const ChoiceWorkAhead* ahead) {
  PrintLine("Generating sparse keypoints for " + std::to_string(n) + " frames...");
  const double start_time = WallClockSeconds();
  std::vector<std::optional<IntKeypoints>> sparse(n);
  Phase phase;
  phase.run = [&](size_t i) {
    sparse[i] = SparseKeypointsTask(static_cast<int64_t>(i), [&] {
      if (const ChoiceWork* done = WorkOf(ahead, i)) {
        done->sparse_output.Emit();
        return done->sparse;
      }
      return GenerateFrameSparseKeypoints(frame_width, frame_height, FrameAt(frames, i), context);
    });
  };
  phase.done_ahead = [&](size_t i) { return WorkOf(ahead, i) != nullptr; };
  phase.pool_starting = [] {};
  phase.pool_task_failed = [](size_t, const std::string& e) {
    PrintLine("Error generating sparse keypoints: " + e);
  };
  phase.sequential_task_failed = [](size_t, const std::string&) {};
  phase.pool_failed = [](const std::string& e) {
    PrintLine("Parallel processing failed for sparse generation: " + e +
              ", falling back to sequential");
  };
  RunPhase(n, workers, phase);
  PrintLine("generate_sparse_keypoints_for_frame time: " + ElapsedText(start_time) + " seconds");
  std::vector<IntKeypoints> out;
  out.reserve(n);
  for (auto& s : sparse) out.push_back(s ? std::move(*s) : MissingKeypointList());
  return out;
}

// The choice pass's evaluation phase: each frame's sparse and calculated scores (the sparse
// score done ahead replayed with its held lines; an adjustment's score reused), unset for a
// frame whose task failed.
std::vector<std::optional<FrameEvaluation>> EvaluationPhase(
    int64_t workers, const BatchFrames& frames, const PostProcessContext& context,
    const ChoiceWorkAhead* ahead, const CalculatedKeypoints& calculated,
    const std::vector<IntKeypoints>& sparse) {
  const size_t n = sparse.size();
  PrintLine("Evaluating sparse and calculated keypoints for " + std::to_string(n) + " frames...");
  const double start_time = WallClockSeconds();
  std::vector<std::optional<FrameEvaluation>> evaluation(n);
  Phase phase;
  phase.run = [&](size_t i) {
    const FrameAdjustResult* pre = calculated.pre_calculated[i];
    // The reuse test compares the score with 0.0 outside every guard of the task.
    if (pre != nullptr && !pre->score_error.empty()) throw TypeError(pre->score_error);
    const FrameEdges* frame = FrameAt(frames, i);
    const IntKeypoints& sparse_kps = sparse[i];
    const IntKeypoints& calculated_kps = calculated.keypoints[i];
    KeypointSetScorer scorer;
    scorer.can_score = frame != nullptr && context.template_loaded();
    scorer.score_sparse = [&] {
      // Done ahead on the same keypoints: the sparse task took them from the same work.
      const ChoiceWork* done = WorkOf(ahead, i);
      if (done && done->sparse_score) {
        done->score_output.Emit();
        return *done->sparse_score;
      }
      return ScoreFrameKeypoints(sparse_kps, *frame, context);
    };
    scorer.count_calculated = [&] { return CountPresent(calculated_kps); };
    scorer.score_calculated = [&] { return ScoreFrameKeypoints(calculated_kps, *frame, context); };
    evaluation[i] = EvaluationTask(static_cast<int64_t>(i),
                                   pre && pre->has_score ? std::optional<Score>(pre->score) : std::nullopt, scorer);
    LendThreadScratch();
  };
  // Left to print: a reused score with the sparse one scored ahead, nothing to score, or the
  // reuse test's error.
  phase.done_ahead = [&](size_t i) {
    const FrameAdjustResult* pre = calculated.pre_calculated[i];
    if (pre != nullptr && !pre->score_error.empty()) return true;
    if (FrameAt(frames, i) == nullptr || !context.template_loaded()) return true;
    const ChoiceWork* done = WorkOf(ahead, i);
    const bool reused = pre != nullptr && pre->has_score && pre->score.value > 0.0;
    return reused && done != nullptr && done->sparse_score.has_value();
  };
  phase.pool_starting = [] {};
  phase.pool_task_failed = [](size_t, const std::string& e) {
    PrintLine("Error evaluating keypoints: " + e);
  };
  phase.sequential_task_failed = [](size_t, const std::string&) {};
  phase.pool_failed = [](const std::string& e) {
    PrintLine("Threading failed for evaluation: " + e + ", falling back to sequential");
  };
  RunPhase(n, workers, phase);
  PrintLine("evaluate_keypoints_for_frame time: " + ElapsedText(start_time) + " seconds");
  return evaluation;
}

// The choice, in frame order, on the calling thread: the calculated keypoints only when they
// score strictly higher.
void WriteChoices(FrameRecords& records,
                  const std::vector<std::optional<FrameEvaluation>>& evaluation,
                  const std::vector<IntKeypoints>& calculated,
                  const std::vector<IntKeypoints>& sparse) {
  const size_t n = sparse.size();
  PrintLine("Choosing best keypoints for " + std::to_string(n) + " frames...");
  for (size_t i = 0; i < n; ++i) {
    const std::string frame = "Frame " + std::to_string(i) + ": ";
    const IntKeypoints* chosen;
    if (evaluation[i]) {
      const double sparse_score = evaluation[i]->sparse_score.value;
      const double calculated_score = evaluation[i]->calculated_score.value;
      if (calculated_score > sparse_score) {
        chosen = &calculated[i];
        PrintLine(frame + "Using calculated keypoints (score: " + FormatFixed(calculated_score, 4) +
                  " > sparse: " + FormatFixed(sparse_score, 4) + ")");
      } else {
        chosen = &sparse[i];
        PrintLine(frame + "Using sparse keypoints (score: " + FormatFixed(sparse_score, 4) +
                  " >= calculated: " + FormatFixed(calculated_score, 4) + ")");
      }
    } else {
      chosen = &sparse[i];
      PrintLine(frame + "Using sparse keypoints (evaluation failed)");
    }
    records.WriteChosen(i, *chosen);
  }
}

}  // namespace

std::vector<FrameAdjustResult> CalculateAndAdjustKeypoints(FrameRecords& records,
                                                           const BatchFrames& frames,
                                                           int64_t offset,
                                                           std::optional<int64_t> num_workers,
                                                           const PostProcessContext& context,
                                                           const std::optional<ChoiceAhead>& choice_ahead) {
  const size_t n = records.size();
  if (n == 0) return {};
  const int64_t workers = WorkerCount(num_workers, n, context);

  if (choice_ahead) {
    choice_ahead->work->clear();
    choice_ahead->work->resize(n);
  }
  std::vector<FrameAdjustResult> results(n);
  for (size_t i = 0; i < n; ++i) results[i] = FrameAdjustResult::Neutral(static_cast<int64_t>(i));
  Phase phase;
  phase.run = [&](size_t i) {
    results[i] = ProcessSingleFrameForPrediction(static_cast<int64_t>(i), records, i,
                                                 FrameAt(frames, i), offset, context);
    if (const FrameEdges* frame = choice_ahead ? FrameAt(frames, i) : nullptr) {
      (*choice_ahead->work)[i] = DoChoiceWork(*choice_ahead, *frame, context);
    }
    LendThreadScratch();
  };
  phase.pool_starting = [&] {
    PrintLine("Processing " + std::to_string(n) + " frames in parallel using " +
              std::to_string(workers) + " workers...");
  };
  phase.pool_task_failed = [&](size_t i, const std::string& e) {
    PrintLine("Error getting result from worker: " + e);
    results[i] = FrameAdjustResult::Neutral(static_cast<int64_t>(i));
  };
  phase.sequential_task_failed = [&](size_t i, const std::string& e) {
    PrintLine("Error processing frame: " + e);
    results[i] = FrameAdjustResult::Neutral(static_cast<int64_t>(i));
  };
  phase.pool_failed = [&](const std::string& e) {
    PrintLine("Parallel processing failed: " + e + ", falling back to sequential");
  };
  RunPhase(n, workers, phase);
  return results;
}

void FixKeypoints(FrameRecords& records, const std::vector<FrameAdjustResult>& frame_results,
                  int64_t frame_width, int64_t frame_height, const BatchFrames& frames,
                  std::optional<int64_t> num_workers, const PostProcessContext& context,
                  const ChoiceWorkAhead* ahead) {
  const size_t n = records.size();
  if (n == 0) return;
  const int64_t workers = WorkerCount(num_workers, n, context);
  const CalculatedKeypoints calculated = ReadCalculatedKeypoints(records, frame_results);
  const std::vector<IntKeypoints> sparse =
      SparsePhase(n, workers, frame_width, frame_height, frames, context, ahead);
  const std::vector<std::optional<FrameEvaluation>> evaluation =
      EvaluationPhase(workers, frames, context, ahead, calculated, sparse);
  WriteChoices(records, evaluation, calculated.keypoints, sparse);
}

void RunKeypointsPostProcessing(FrameRecords& records, int64_t frame_width, int64_t frame_height,
                                const BatchFrames& frames, int64_t offset,
                                std::optional<int64_t> num_workers,
                                const PostProcessContext& context) {
  // The threads of the first pass's loops serve the second pass too.
  ReuseScope reuse;
  const double start_time = WallClockSeconds();
  ChoiceWorkAhead work;
  const std::vector<FrameAdjustResult> frame_results =
      CalculateAndAdjustKeypoints(records, frames, offset, num_workers, context,
                                  ChoiceAhead{frame_width, frame_height, &work});
  PrintLine("calculate_and_adjust_keypoints time: " + ElapsedText(start_time) + " seconds");
  FixKeypoints(records, frame_results, frame_width, frame_height, frames, num_workers, context,
               &work);
}

}  // namespace mivra

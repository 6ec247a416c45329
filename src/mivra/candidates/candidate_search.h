// The candidate search: the best of one frame's candidate keypoint sets.
//
// All sets are scored in one call of the batched scorer while one permit of the process-wide
// batch semaphore is held (the batched path); when the template state is not loaded they are
// checked and scored one after the other (the sequential path); when anything on those paths
// throws, they are checked and scored on a short-lived pool (the fallback path). The search
// prints its progress and timing lines through PrintLine, and on the fallback path the
// exception's traceback through PrintTraceback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "mivra/candidates/unreadable_entries.h"
#include "mivra/projection/frame_context.h"
#include "mivra/util/batch_semaphore.h"
#include "mivra/util/score.h"

namespace mivra {

// The scope held around the batched scorer call. Enter() takes a permit (it may block);
// Exit() gives it back and is called however the scope ends, with the exception leaving it
// (null when none); it returns true to swallow that exception, as a host context manager's
// __exit__ may. An exception thrown by either sends the search to its fallback path.
class BatchGate {
 public:
  virtual ~BatchGate() = default;
  virtual void Enter() = 0;
  virtual bool Exit(std::exception_ptr error) = 0;
  // True when entering and leaving print nothing (no host code runs): the scorer's lines can
  // then wait for the exit, so that a permit is never held while a line waits for the host.
  virtual bool Silent() const { return false; }
};

// A BatchGate on a BatchSemaphore: one permit, released on every exit, nothing swallowed.
class SemaphoreGate : public BatchGate {
 public:
  explicit SemaphoreGate(BatchSemaphore& semaphore) : semaphore_(semaphore) {}
  // A guard's permit: a child forked while another thread is inside gets it back.
  void Enter() override { permit_.emplace(semaphore_); }
  bool Exit(std::exception_ptr) override {
    permit_.reset();
    return false;
  }
  bool Silent() const override { return true; }

 private:
  BatchSemaphore& semaphore_;
  std::optional<BatchSemaphore::Guard> permit_;
};

// Hands the search its gate (the host's _get_gpu_batch_semaphore()); called once per search
// with a non-empty candidate list. An exception it throws propagates to the search's caller.
using BatchGateSource = std::function<std::shared_ptr<BatchGate>()>;

// The gate on ProcessBatchSemaphore().
std::shared_ptr<BatchGate> ProcessBatchGate();

// Where a search without a gate source of its own takes its gate (the binding layer installs
// one that reads the host's semaphore slot at call time); empty restores ProcessBatchGate.
// Not thread-safe: call once at start-up, before any search runs.
void SetDefaultBatchGateSource(BatchGateSource source);

struct CandidateSearchOptions {
  // Candidates at or past this index take no part in the choice (the metadata list of the
  // host is shorter); the batched scorer still scores every set.
  size_t num_choosable = std::numeric_limits<size_t>::max();
  // Accepted and not used: the fallback pool sizes itself.
  std::optional<int64_t> num_workers;
  // Per candidate, the entries its caller could not read (empty: none anywhere).
  std::vector<UnreadableEntries> unreadable;
  // Per candidate, whether the check's own argument test refuses it (the host passed no
  // list): the sequential and fallback paths drop it before any work, printing nothing; the
  // batched scorer gets it as an unreadable set. Empty: none.
  std::vector<bool> refused;
  // Where the gate comes from; empty: the default source (SetDefaultBatchGateSource).
  BatchGateSource gate_source;
  // The processor count P of the fallback pool size; 0: ProcessorCount().
  size_t processor_count = 0;
};

struct CandidateSearchResult {
  bool success = false;             // a candidate was chosen
  Score score = Score::Float(-1.0);  // the winner's score as its scorer returned it; -1.0 else
  std::optional<size_t> winner;     // the winner's index into the candidate list
};

// evaluate_keypoints_candidates_parallel on core values.
// - `context`: the frame number (for the printed lines and the checks); the frame, whose
//   FrameEdges are computed once and shared with every scorer; the template snapshot taken at
//   the start of the call (the batched path runs when both its keypoints and its image are
//   loaded, else the sequential path) and its prepared image.
// - `candidates`: the candidate keypoint sets of the frame, in frame pixels.
// Winner: on the batched path the lowest index among the highest scores > 0; on the
// sequential path the first valid candidate with the highest score (a valid 0.0 wins over
// nothing); on the fallback path the lowest index among the highest scores > 0 of valid
// candidates. No winner: {false, -1.0, none}. Throws only what the gate source throws, what
// creating the fallback pool throws, std::bad_alloc, and Interrupted (util/interruption.h:
// checked between candidates and once the gate is entered; the gate is exited first).
CandidateSearchResult SearchBestCandidate(const FrameContext& context,
                                          const std::vector<Keypoints>& candidates,
                                          const CandidateSearchOptions& options = {});

// The batched path's choice over the scorer's `scores`: the lowest index among the highest
// scores > 0 (NaN and 0 never win), over indices below both the score count and
// `num_choosable`.
std::optional<size_t> ChooseBatchedWinner(const std::vector<Score>& scores, size_t num_choosable);

// The fallback pool's size for P processors and N candidates: min(max(P, 4), N).
size_t FallbackPoolSize(size_t processor_count, size_t num_candidates);

}  // namespace mivra

// The per-frame tasks of the two post-processing passes: the adjustment task (duplicate
// removal, then keypoint adjustment, written back into the frame's record), the sparse
// keypoint task and the evaluation task of the choice pass. Each contains the failures of its
// own frame and prints its lines through PrintLine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivra/postprocess/duplicates.h"
#include "mivra/projection/frame_context.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/records/template_state.h"
#include "mivra/sparse/sparse_keypoints.h"
#include "mivra/util/score.h"

namespace mivra {

// A keypoint as the keypoint conversion gives it: one int per number of the entry (two for
// an (x, y) pair).
using IntKeypoint = std::vector<int64_t>;
using IntKeypoints = std::vector<IntKeypoint>;

// 32 (0, 0) pairs: the sparse keypoints of a frame whose sparse task failed.
IntKeypoints MissingKeypointList();

// A host error that no guard of the tasks or passes catches (an interrupt or an exit
// request raised while a record was read or written): it passes through to the caller of the
// pass, where the binding raises it again. Deliberately not a std::exception.
class PassAbort {
 public:
  explicit PassAbort(std::shared_ptr<void> payload) : payload_(std::move(payload)) {}
  const std::shared_ptr<void>& payload() const { return payload_; }

 private:
  std::shared_ptr<void> payload_;
};

// What keypoint adjustment gives the adjustment task: success, the adjusted keypoints
// (integral values on success), the score.
struct AdjustOutcome {
  bool success = false;
  Keypoints keypoints;
  Score score;
};

// Adjusts one frame's cleaned keypoints (the frame's context, whose frame has its edges).
using AdjustFunction =
    std::function<AdjustOutcome(const FrameContext& context, const Keypoints& keypoints)>;

// What the passes read of the module once per call, shared by every task of the call.
struct PostProcessContext {
  TemplateSnapshot snapshot;                // _TEMPLATE_KEYPOINTS and _TEMPLATE_IMAGE
  // The snapshot's image, prepared once (and kept across calls while its pixels stay the same).
  std::shared_ptr<const TemplateImage> template_image = std::make_shared<TemplateImage>(cv::Mat());
  Keypoints template_table;                 // TEMPLATE_KEYPOINTS, for duplicate removal
  SparseTemplateState sparse_state;         // the snapshot as the sparse keypoints read it
  // The processor count (the host's cpu_count()); asked only when a pass derives its
  // worker count. May throw (the host's error propagates).
  std::function<size_t()> processor_count;
  // Replaces keypoint adjustment (AdjustKeypoints on the snapshot) when set; a frame
  // without an image is never adjusted.
  AdjustFunction adjust;

  // A context over `snapshot`; the processor count defaults to the core's.
  static PostProcessContext Make(TemplateSnapshot snapshot, Keypoints template_table);
  bool template_loaded() const { return snapshot.keypoints_loaded && snapshot.image_loaded(); }
};

// A record's keypoints as the adjustment task reads them.
struct RecordKeypoints {
  DetectedKeypoints entries;     // the record's entries (an empty list for none)
  int64_t original_count = 0;  // entries with int(x) != 0 and int(y) != 0
};

// The frame records of one batch, as the binding keeps them. Reads and writes may be called
// from worker threads (the binding takes the GIL inside). Ordinary failures are thrown as a
// std::exception whose what() is the host's message text (the binding may also throw its
// own host error type where the failure propagates to the caller); interrupts as PassAbort.
class FrameRecords {
 public:
  virtual ~FrameRecords() = default;
  virtual size_t size() const = 0;
  // The adjustment task's reading (record without keypoints, None or []: no entries); every
  // entry unpacks into exactly two values and the count's int() conversions have run.
  virtual RecordKeypoints ReadForAdjustment(size_t i) = 0;
  // The record's keypoints through the keypoint conversion (the choice pass, on the calling
  // thread; its errors propagate to the pass's caller).
  virtual IntKeypoints ReadConverted(size_t i) = 0;
  // Replaces the record's keypoints with a new list of new int tuples: the adjustment task's
  // write-back (an ordinary failure is the task's error) ...
  virtual void WriteAdjusted(size_t i, const IntKeypoints& keypoints) = 0;
  // ... and the choice pass's (on the calling thread; its errors propagate).
  virtual void WriteChosen(size_t i, const IntKeypoints& keypoints) = 0;
};

// One frame's outcome of the adjustment pass.
struct FrameAdjustResult {
  int64_t frame_index = 0;
  Score score;
  bool adjusted_success = false;
  bool has_score = true;  // false: the score is the host's None (never reused)
  // Non-empty when the score does not compare with a number (a host value that is no
  // number): the text of the error that comparing it raises.
  std::string score_error;

  static FrameAdjustResult Neutral(int64_t frame_index) { return {frame_index, Score::Float(0.0), false, true, {}}; }
};

// _process_single_frame_for_prediction for frame `frame_index`, whose record is `record` of
// `records`: reads its keypoints,
// removes duplicates, prints the progress line, adjusts (none when `frame` is null: no image),
// prints the timing line, and on success the success line, then writes the adjusted keypoints.
// Every ordinary failure prints "Error processing frame <i>: <text>" and gives the neutral
// result; PassAbort and Interrupted propagate.
FrameAdjustResult ProcessSingleFrameForPrediction(int64_t frame_index, FrameRecords& records,
                                                  size_t record, const FrameEdges* frame,
                                                  int64_t offset,
                                                  const PostProcessContext& context);

// _generate_sparse_keypoints_for_frame: `generate()` gives the frame's sparse keypoints; an
// ordinary failure prints "Error generating sparse keypoints for frame <i>: <text>" and gives
// MissingKeypointList().
IntKeypoints SparseKeypointsTask(int64_t frame_index, const std::function<IntKeypoints()>& generate);

// The sparse keypoints of a frame from the core generator (null `frame`: no image).
IntKeypoints GenerateFrameSparseKeypoints(int64_t frame_width, int64_t frame_height,
                                          const FrameEdges* frame,
                                          const PostProcessContext& context);

// The scoring steps of the evaluation task and of _calculate_keypoints_score, supplied by the
// caller. A scorer prints its own lines; a scorer that throws counts as 0.0, silently.
struct KeypointSetScorer {
  // True when the frame, _TEMPLATE_IMAGE and _TEMPLATE_KEYPOINTS are all present.
  bool can_score = false;
  std::function<Score()> score_sparse;
  // The number of present entries (x != 0 or y != 0) of the calculated set; throws what
  // reading an entry throws.
  std::function<int64_t()> count_calculated;
  std::function<Score()> score_calculated;
};

struct FrameEvaluation {
  Score sparse_score;
  Score calculated_score;
  bool reused = false;  // the calculated score is the pre-calculated one
};

// _evaluate_keypoints_for_frame's rules. `pre_calculated` is the adjustment's score, or
// unset. Prints the reuse line and the error line "Error evaluating keypoints for frame <i>:
// <text>" (when counting fails). Throws nothing but PassAbort / Interrupted.
FrameEvaluation EvaluationTask(int64_t frame_index, std::optional<Score> pre_calculated,
                               const KeypointSetScorer& scorer);

// _calculate_keypoints_score's rules: the scorer's result when the set has 4 or more present
// entries and everything can be scored, else 0.0 (also on any error, silently).
Score CalculateKeypointsScore(const KeypointSetScorer& scorer);

// The single-frame score of a converted keypoint list on a frame, printing the scorer's lines.
// An entry that is not a pair fails the scorer's unpacking (its line and 0.0).
Score ScoreFrameKeypoints(const IntKeypoints& keypoints, const FrameEdges& frame,
                          const PostProcessContext& context);

// Entries x != 0 or y != 0; throws IndexError "tuple index out of range" for an entry of
// fewer than two numbers.
int64_t CountPresent(const IntKeypoints& keypoints);

// "[(412, 96), (0, 0)]": the host's text of a list of int tuples.
std::string FormatIntKeypoints(const IntKeypoints& keypoints);

}  // namespace mivra

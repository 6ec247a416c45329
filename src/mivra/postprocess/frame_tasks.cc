/*
 * Runs the per-frame steps of post-processing: cleaning and adjusting a record's keypoints,
 * generating sparse ones from the template, and scoring both sets. The steps share a context that
 * they read and do not change; the adjustment step alone writes, into the frame's record. Most
 * steps turn a std::exception into a neutral value, so that one bad frame does not end the work on
 * others. The functions that generate sparse points and score a frame directly have no such catch,
 * and their callers must expect exceptions.
 */
#include "mivra/postprocess/frame_tasks.h"

#include <exception>
#include <string>
#include <utility>

#include "mivra/adjust/adjust.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

IntKeypoints MissingKeypointList() { return IntKeypoints(kKeypointListLength, IntKeypoint{0, 0}); }

PostProcessContext PostProcessContext::Make(TemplateSnapshot snapshot, Keypoints template_table) {
  PostProcessContext c;
  c.sparse_state = SparseStateFromSnapshot(snapshot);
  c.template_image = SharedTemplateImage(snapshot.image);
  // The move comes after the two lines above, which still read the snapshot.
  c.snapshot = std::move(snapshot);
  c.template_table = std::move(template_table);
  // Held as a function, so the count is asked for at each call and can be replaced by another
  // source.
  c.processor_count = [] { return ProcessorCount(); };
  return c;
}

// Follows Python's text for a list of tuples: "[(1, 2), (3,)]", with the comma that marks a tuple
// of one, and "[]" for no keypoints.
std::string FormatIntKeypoints(const IntKeypoints& keypoints) {
  std::string out = "[";
  for (size_t i = 0; i < keypoints.size(); ++i) {
    if (i) out += ", ";
    out += "(";
    const IntKeypoint& k = keypoints[i];
    for (size_t j = 0; j < k.size(); ++j) {
      if (j) out += ", ";
      out += std::to_string(k[j]);
    }
    if (k.size() == 1) out += ",";
    out += ")";
  }
  return out + "]";
}

// One non-zero coordinate is enough here: (0, 5) counts as present. An entry with fewer than two
// values throws, even if earlier entries were fine.
int64_t CountPresent(const IntKeypoints& keypoints) {
  int64_t n = 0;
  for (const IntKeypoint& k : keypoints) {
    if (k.size() < 2) throw IndexError("tuple index out of range");
    if (k[0] != 0 || k[1] != 0) ++n;
  }
  return n;
}

namespace {

IntKeypoints ToIntKeypoints(const Keypoints& keypoints) {
  IntKeypoints out;
  out.reserve(keypoints.size());
  for (const Keypoint& k : keypoints) out.push_back({TruncateToInt64(k.x), TruncateToInt64(k.y)});
  return out;
}

// Stricter than CountPresent: both coordinates must differ from zero, so (0, 5) does not count.
// Negative values do count, although duplicate removal treats them as absent.
int64_t CountNonZeroPairs(const Keypoints& keypoints) {
  int64_t n = 0;
  for (const Keypoint& k : keypoints) n += (k.x != 0 && k.y != 0) ? 1 : 0;
  return n;
}

}  // namespace

// Reads the record, removes duplicates, adjusts what is left and writes the result back as
// integers. The write comes last, so a failed adjustment or an error in an earlier step leaves the
// record without new keypoints.
FrameAdjustResult ProcessSingleFrameForPrediction(int64_t frame_index, FrameRecords& records,
                                                  size_t record, const FrameEdges* frame,
                                                  int64_t offset,
                                                  const PostProcessContext& context) {
  try {
    const RecordKeypoints read = records.ReadForAdjustment(record);
    const DuplicateRemoval cleaned = RemoveDuplicateDetections(read.entries, context.template_table);
    const int64_t original_frame_number = offset + frame_index;
    // One count serves both figures in the line, since the keypoints to be adjusted start out as
    // the cleaned list.
    const std::string present = std::to_string(CountNonZeroPairs(cleaned.keypoints));
    PrintLine("Frame " + std::to_string(original_frame_number) + " (index " +
              std::to_string(frame_index) + "): original_count: " +
              std::to_string(read.original_count) + ", cleaned_keypoints: " + present +
              ", calculated_keypoints: " + present);

    const double start_time = WallClockSeconds();
    AdjustOutcome adjusted;
    if (frame != nullptr) {
      const FrameContext frame_context{original_frame_number, CandidateFrame::Of(*frame),
                                       context.snapshot, *context.template_image};
      // An `adjust` function set in the context takes the place of AdjustKeypoints and receives
      // the same arguments.
      if (context.adjust) {
        adjusted = context.adjust(frame_context, cleaned.keypoints);
      } else {
        KeypointAdjustment a = AdjustKeypoints(frame_context, cleaned.keypoints);
        adjusted = AdjustOutcome{a.success, std::move(a.keypoints), a.score};
      }
    } else {
      // No image: adjustment answers at once with the keypoints unchanged.
      adjusted = AdjustOutcome{false, cleaned.keypoints, Score::Float(0.0)};
    }
    // The time is reported before success is looked at, so failed adjustments and frames without
    // an image get this line too.
    const double end_time = WallClockSeconds();
    PrintLine("adjust_keypoints_to_avoid_invalid_mask time for frame " +
              std::to_string(original_frame_number) + " (index " + std::to_string(frame_index) +
              "): " + FormatPythonFloat(end_time - start_time) + " seconds");
    if (!adjusted.success) return FrameAdjustResult::Neutral(frame_index);

    const IntKeypoints written = ToIntKeypoints(adjusted.keypoints);
    PrintLine("after adjustment, calculated_keypoints: " + FormatIntKeypoints(written) +
              ", score: " + FormatFixed(adjusted.score.value, 4));
    // Still inside the try: if the write throws, the frame is reported as neutral and not as
    // adjusted.
    records.WriteAdjusted(record, written);
    return FrameAdjustResult{frame_index, adjusted.score, true, true, {}};
  } catch (const std::exception& e) {
    PrintLine("Error processing frame " + std::to_string(frame_index) + ": " + e.what());
    return FrameAdjustResult::Neutral(frame_index);
  }
}

// A failure yields the full-length list of (0, 0), so a caller can index the slots as it would for
// a real result.
IntKeypoints SparseKeypointsTask(int64_t frame_index, const std::function<IntKeypoints()>& generate) {
  try {
    return generate();
  } catch (const std::exception& e) {
    PrintLine("Error generating sparse keypoints for frame " + std::to_string(frame_index) + ": " +
              e.what());
    return MissingKeypointList();
  }
}

// Passes `frame` on even when it is null, and lets exceptions out; SparseKeypointsTask can wrap
// the call to catch them.
IntKeypoints GenerateFrameSparseKeypoints(int64_t frame_width, int64_t frame_height,
                                          const FrameEdges* frame,
                                          const PostProcessContext& context) {
  const std::vector<PixelPoint> points =
      GenerateSparseTemplateKeypoints(frame_width, frame_height, frame, context.sparse_state);
  IntKeypoints out;
  out.reserve(points.size());
  for (const PixelPoint& p : points) out.push_back({p.x, p.y});
  return out;
}

FrameEvaluation EvaluationTask(int64_t frame_index, std::optional<Score> pre_calculated,
                               const KeypointSetScorer& scorer) {
  FrameEvaluation r{Score::Float(0.0), Score::Float(0.0), false};
  // A score of 0.0 or less is not reused but worked out again, as 0.0 also stands for a failed
  // scoring.
  if (pre_calculated && pre_calculated->value > 0.0) {
    r.calculated_score = *pre_calculated;
    r.reused = true;
    PrintLine("Frame " + std::to_string(frame_index) +
              ": Using pre-calculated score: " + FormatFixed(pre_calculated->value, 4));
  }
  // Comes after the reuse above, so a score computed earlier survives even when this frame cannot
  // be scored.
  if (!scorer.can_score) return r;
  try {
    // The inner try confines a failed sparse score to 0.0, and the calculated set is still scored.
    try {
      r.sparse_score = scorer.score_sparse();
    } catch (const std::exception&) {
      r.sparse_score = Score::Float(0.0);
    }
    if (!r.reused) {
      // Counting sits outside the inner try: if it throws, the outer handler prints a line and the
      // calculated score stays 0.0.
      if (scorer.count_calculated() > 3) {
        try {
          r.calculated_score = scorer.score_calculated();
        } catch (const std::exception&) {
          r.calculated_score = Score::Float(0.0);
        }
      } else {
        // Three points or fewer give -1.0, which keeps "too few to score" apart from the 0.0 of a
        // failed scoring.
        r.calculated_score = Score::Float(-1.0);
      }
    }
  } catch (const std::exception& e) {
    PrintLine("Error evaluating keypoints for frame " + std::to_string(frame_index) + ": " +
              e.what());
  }
  return r;
}

// Applies the same minimum of four points as EvaluationTask, but returns 0.0 for too few, and
// swallows errors without printing.
Score CalculateKeypointsScore(const KeypointSetScorer& scorer) {
  try {
    if (scorer.count_calculated() >= 4 && scorer.can_score) return scorer.score_calculated();
  } catch (const std::exception&) {
  }
  return Score::Float(0.0);
}

Score ScoreFrameKeypoints(const IntKeypoints& keypoints, const FrameEdges& frame,
                          const PostProcessContext& context) {
  Keypoints points;
  points.reserve(keypoints.size());
  for (const IntKeypoint& k : keypoints) {
    // The first entry of the wrong length ends the scoring with 0.0 and a printed line, not an
    // exception. An entry of three values reports too many; one of a single value gives "need more
    // than 1 value to unpack".
    if (k.size() != 2) {
      // The scorer unpacks each entry into exactly two values.
      const std::string text = k.size() > 2 ? "too many values to unpack (expected 2)"
                                            : "need more than " + std::to_string(k.size()) +
                                                  " value" + (k.size() == 1 ? "" : "s") +
                                                  " to unpack";
      PrintLine("InvalidMask or ValueError in keypoint evaluation: " + text);
      return Score::Float(0.0);
    }
    points.emplace_back(static_cast<double>(k[0]), static_cast<double>(k[1]));
  }
  // The template's points go first and the frame's second; both are lists of the same type, so a
  // swap would still compile.
  return EvaluateKeypointsForFrame(context.snapshot.keypoints, points, *context.template_image,
                                   frame);
}

}  // namespace mivra

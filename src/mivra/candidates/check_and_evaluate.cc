/*
 * Turns one candidate set into a verdict and a score. The pre-check runs first and keeps its
 * masks; if it made them, the score is computed from them and the template need not be warped
 * again, and if it accepted the set without warping, the single-frame score is used. A failure in
 * either scorer is printed and becomes a valid result of 0.0, so only the pre-check can make a set
 * invalid.
 */
#include "mivra/candidates/check_and_evaluate.h"

#include "mivra/candidates/cached_score.h"
#include "mivra/candidates/precheck.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// The single-frame score of a valid set that came back without warped data, with the line it
// prints. Its refusals before its own guard (no template keypoints) throw.
Score SingleFrameScore(const FrameContext& context, const Keypoints& frame_keypoints,
                       const UnreadableEntries& unreadable) {
  const CandidateFrame& frame = context.frame;
  // This throw is caught in CheckAndEvaluateKeypoints, which prints it after "Error in regular
  // evaluation: " and returns a valid 0.0.
  if (!context.snapshot.keypoints_loaded) {
    throw TypeError(
        "Argument 'template_keypoints' has incorrect type (expected list, got NoneType)");
  }
  // The score reads the frame's size first, then every entry; both failures are its own.
  if (!frame.sized()) {
    PrintLine("Unexpected error in keypoint evaluation: " + frame.size_error);
    return Score::Float(0.0);
  }
  if (!unreadable.empty()) {
    // Only the first bad entry is reported, and its value_error flag picks the prefix of the line.
    const UnreadableEntry& bad = unreadable.front();
    PrintLine((bad.value_error ? "InvalidMask or ValueError in keypoint evaluation: "
                               : "Unexpected error in keypoint evaluation: ") +
              bad.text);
    return Score::Float(0.0);
  }
  // `frame.edges` may be dereferenced only because the sized() test above has passed.
  return EvaluateKeypointsForFrame(context.snapshot.keypoints, frame_keypoints,
                                   context.template_image, *frame.edges);
}

}  // namespace

CandidateCheck CheckAndEvaluateKeypoints(const FrameContext& context,
                                         const Keypoints& frame_keypoints,
                                         const UnreadableEntries& unreadable) {
  const double start_time = WallClockSeconds();
  InvalidMaskCheck check =
      CheckKeypointsWouldCauseInvalidMask(context, frame_keypoints, WarpKeep::kMasks, unreadable);
  // Taken before the verdict is looked at, so a rejected set prints its timing line too.
  const double end_time = WallClockSeconds();
  PrintLine("check_keypoints_would_cause_invalid_mask time for frame " +
            std::to_string(context.frame_number) + ": " + FormatPythonFloat(end_time - start_time) +
            " seconds");
  if (check.would_cause_error) return CandidateCheck{false, Score::Float(0.0), check.error_msg};

  if (check.warped_data) {
    const WarpedData& data = *check.warped_data;
    try {
      // The ground box was filled in when the pre-check validated these same masks, so box and
      // masks belong to one warp and must be passed together.
      const double score =
          EvaluateKeypointsWithCachedData(context.frame, data.mask_ground, data.mask_lines_expected,
                                          frame_keypoints, unreadable, &data.ground_box);
      return CandidateCheck{true, Score::Float(score), ""};
    } catch (const std::exception& e) {
      PrintLine("Error evaluating with cached data: " + ExceptionText(e));
      return CandidateCheck{true, Score::Float(0.0), ""};
    }
  }
  try {
    // The Score is handed on as it is; rebuilding it from its value would lose the integer-zero
    // flag.
    return CandidateCheck{
        true, SingleFrameScore(context, frame_keypoints, unreadable), ""};
  } catch (const std::exception& e) {
    PrintLine("Error in regular evaluation: " + ExceptionText(e));
    return CandidateCheck{true, Score::Float(0.0), ""};
  }
}

}  // namespace mivra

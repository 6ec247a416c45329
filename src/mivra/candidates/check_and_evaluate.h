// One candidate keypoint set checked and scored in one call, with one template warp.
#pragma once

#include <cstdint>
#include <string>

#include "mivra/candidates/unreadable_entries.h"
#include "mivra/projection/frame_context.h"
#include "mivra/util/score.h"

namespace mivra {

struct CandidateCheck {
  bool is_valid = false;
  Score score;
  std::string error_msg;  // the pre-check's message for an invalid set; "" otherwise
};

// check_and_evaluate_keypoints. Runs the pre-check keeping its masks and prints
// "check_keypoints_would_cause_invalid_mask time for frame N: T seconds". Returns:
// - {false, 0.0, message} for a set the pre-check rejects;
// - {true, cached-data score, ""} when the pre-check warped the template;
// - {true, single-frame score, ""} otherwise (no frame or no template image): the
//   single-frame score, its integer 0 included, with its printed line; without loaded
//   template keypoints that score refuses to run and the result is {true, 0.0, ""} after
//   "Error in regular evaluation: " + the refusal.
// Throws nothing of its own (std::bad_alloc aside).
CandidateCheck CheckAndEvaluateKeypoints(const FrameContext& context,
                                         const Keypoints& frame_keypoints,
                                         const UnreadableEntries& unreadable = {});

}  // namespace mivra

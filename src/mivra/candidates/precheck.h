// The InvalidMask pre-check: whether a frame's keypoint set would be rejected by the
// projection and mask rules, cheapest stage first, without scoring it. Every failure inside
// the check becomes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "mivra/candidates/unreadable_entries.h"
#include "mivra/projection/frame_context.h"
#include "mivra/projection/homography.h"
#include "mivra/records/template_state.h"

namespace mivra {

// The template warped into the frame and its two 0/1 masks (frame-sized CV_8UC1), made by
// one check and owned by its caller.
struct WarpedData {
  cv::Mat warped_template;  // frame height x width x 3, 8-bit; empty unless asked for
  cv::Mat mask_ground;
  cv::Mat mask_lines_expected;
  // Every non-zero pixel of both masks lies in this box (the ground's bounding box).
  cv::Rect ground_box;
};

// What a successful full check hands back.
enum class WarpKeep {
  kNothing,  // the host's check without warped data: the template's grey channel is warped
  kMasks,    // the masks (for the score of the same set); the grey channel is warped
  kColour,   // the host's warped data: the colour template is warped, masks made from it
};

struct InvalidMaskCheck {
  bool would_cause_error = false;
  std::string error_msg;                  // "" when would_cause_error is false
  std::optional<WarpedData> warped_data;  // only on the full success path with kMasks/kColour
};

// The template keypoints the check pairs with: the loaded ones, else the pitch's own table.
Keypoints PrecheckTemplateKeypoints(const TemplateSnapshot& snapshot);

// check_keypoints_would_cause_invalid_mask.
// - `context`: the frame number (for the two timing lines); the frame, absent for the reduced
//   check (pairing, fit, corner check only); the snapshot and its prepared image, the full
//   check running only when the image is loaded.
// - `frame_keypoints` (frame pixels) with the entries its caller could not read.
// Stages: pairing of the present points (x > 0 and y > 0, strictly), "Not enough keypoints
// for homography" below 4 pairs, the plain float32 fit ("Failed to compute homography"), the
// projected-corner check ("Projection twisted (bowtie)"), then the projection over the
// non-(0, 0) pairs ("Projection validation failed: " / "Projection failed: " + text) and the
// mask rules ("Mask extraction validation failed: " / "Mask extraction failed: " + text),
// each of the last two followed by its timing line when it succeeds. Any other failure of the
// first four stages gives "Validation error: " + text. Throws nothing of its own.
InvalidMaskCheck CheckKeypointsWouldCauseInvalidMask(const FrameContext& context,
                                                     const Keypoints& frame_keypoints,
                                                     WarpKeep keep,
                                                     const UnreadableEntries& unreadable = {});

}  // namespace mivra

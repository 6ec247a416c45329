// The corner check (do the frame's keypoints give a homography under which the template's
// pitch corners stay an untwisted quadrilateral?) and the corner repair that makes a failing
// set pass it by relabelling or rebuilding its four corners.
#pragma once

#include <array>

#include "mivra/projection/homography.h"
#include "mivra/records/template_state.h"

namespace mivra {

// _validate_keypoints_corners: pairs slot by slot up to the shorter list, keeps those whose
// frame point has x > 0 and y > 0, fits the plain float32 homography template -> frame and
// applies ValidateProjectedCorners to the whole template list. False with fewer than 4 pairs,
// and for every failure (no fit, a template without corner slots, a twisted projection).
// Never throws.
bool ValidateKeypointsCorners(const Keypoints& frame_keypoints,
                              const Keypoints& template_keypoints);

// The template entries the corner check reads for these frame keypoints: the four corner
// slots and every slot whose frame point has x > 0 and y > 0 (the others it never uses).
bool CornerCheckReadsTemplateSlot(size_t slot, const Keypoints& frame_keypoints);

// The corner slots in the order the repair visits them: top-left, top-right, bottom-right,
// bottom-left.
constexpr std::array<int, 4> kRepairCornerOrder = {0, 24, 29, 5};

enum class CornerRepairKind { kUnchanged, kRelabelled, kRebuilt };

struct CornerRepair {
  CornerRepairKind kind = CornerRepairKind::kUnchanged;
  // The result: a copy of the input, with new corners for a variant.
  Keypoints keypoints;
  // Relabelled: source_slots[k] is the slot whose detected point now sits at corner slot
  // kRepairCornerOrder[k].
  std::array<int, 4> source_slots = {0, 24, 29, 5};
};

// _adjust_keypoints_to_pass_validation. Input passing the check: unchanged. Otherwise the
// four detected corners (x > 0 and y > 0) are relabelled by position (upper two: y <= the
// mean y, sorted stably by x, to top-left and top-right; lower two to bottom-left and
// bottom-right); failing that, rebuilt as the template corners scaled per axis by the mean
// frame/template ratio of the other detected points (rounded half to even, no offset). The
// first variant that passes the check is returned; else the input, unchanged. The check uses
// the snapshot's template keypoints, or the standard table while they are unset (then no
// rebuild is possible). Never throws.
CornerRepair AdjustKeypointsToPassValidation(const Keypoints& keypoints,
                                             const TemplateSnapshot& snapshot);

// The standard table of template keypoints as a keypoint list.
Keypoints StandardTemplateKeypoints();

// The template keypoints the corner check of the repair uses: the snapshot's when set, else
// the standard table.
Keypoints CornerCheckTemplate(const TemplateSnapshot& snapshot);

}  // namespace mivra

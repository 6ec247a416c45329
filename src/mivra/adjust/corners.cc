/*
 * Decides whether the fitted homography keeps the template's corners in a valid shape, and tries
 * to mend a keypoint set that fails. AdjustKeypointsToPassValidation runs the check on the input
 * first, then on the output of Relabel, then on that of Rebuild, and returns the first set that
 * passes. Both builders write to their out argument only once they are certain to return true, so
 * a false leaves it as it was.
 */
#include "mivra/adjust/corners.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "mivra/records/pitch.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

// The comparison is strict, so a point on the left or top border, such as (0, 350), counts as
// missing, and so does one with a NaN coordinate.
bool Detected(const Keypoint& p) { return p.x > 0 && p.y > 0; }

bool IsCornerSlot(size_t slot) {
  return std::find(kRepairCornerOrder.begin(), kRepairCornerOrder.end(), static_cast<int>(slot)) !=
         kRepairCornerOrder.end();
}

}  // namespace

// Corner slots count even when the frame list is too short to hold them, because the check
// projects the template's corners whether or not their frame points were detected.
bool CornerCheckReadsTemplateSlot(size_t slot, const Keypoints& frame_keypoints) {
  return IsCornerSlot(slot) || (slot < frame_keypoints.size() && Detected(frame_keypoints[slot]));
}

namespace {

struct DetectedCorner {
  double x, y;
  int slot;
};

// The relabelled variant, or nothing when the corners do not split two and two.
bool Relabel(const Keypoints& keypoints, const std::vector<DetectedCorner>& corners,
             CornerRepair* out) {
  // The caller passes exactly four corners, so the division is defined. For y values 100, 120, 600
  // and 620 the mean is 360 and the split is two and two; four equal values all land in top and
  // end the attempt.
  double sum_y = 0.0;
  for (const DetectedCorner& c : corners) sum_y += c.y;
  const double mean_y = sum_y / static_cast<double>(corners.size());
  std::vector<DetectedCorner> top, bottom;
  for (const DetectedCorner& c : corners) (c.y <= mean_y ? top : bottom).push_back(c);
  if (top.size() != 2 || bottom.size() != 2) return false;
  const auto by_x = [](const DetectedCorner& a, const DetectedCorner& b) { return a.x < b.x; };
  // With equal x the stable sort keeps the order in which the caller collected the corners, that
  // of kRepairCornerOrder.
  std::stable_sort(top.begin(), top.end(), by_x);
  std::stable_sort(bottom.begin(), bottom.end(), by_x);
  // kRepairCornerOrder: top-left, top-right, bottom-right, bottom-left.
  const std::array<DetectedCorner, 4> placed = {top[0], top[1], bottom[1], bottom[0]};
  out->keypoints = keypoints;
  for (size_t k = 0; k < 4; ++k) {
    out->keypoints[kRepairCornerOrder[k]] = Keypoint(placed[k].x, placed[k].y);
    out->source_slots[k] = placed[k].slot;
  }
  out->kind = CornerRepairKind::kRelabelled;
  return true;
}

// The rebuilt variant, or nothing when the other detected points give no scale.
bool Rebuild(const Keypoints& keypoints, const Keypoints& template_keypoints, CornerRepair* out) {
  std::vector<double> scales_x, scales_y;
  size_t n_other = 0;
  for (size_t i = 0; i < keypoints.size(); ++i) {
    // Counts detected points on their own, before asking whether the template can give a ratio for
    // them.
    if (!IsCornerSlot(i) && Detected(keypoints[i])) ++n_other;
  }
  if (n_other < 2) return false;
  for (size_t i = 0; i < keypoints.size() && i < template_keypoints.size(); ++i) {
    if (IsCornerSlot(i) || !Detected(keypoints[i])) continue;
    const Keypoint& t = template_keypoints[i];
    // A template coordinate of 0 would divide by zero, so such a point gives a ratio for its other
    // axis only.
    if (t.x > 0) scales_x.push_back(keypoints[i].x / t.x);
    if (t.y > 0) scales_y.push_back(keypoints[i].y / t.y);
  }
  if (scales_x.empty() || scales_y.empty()) return false;
  double sum_x = 0.0, sum_y = 0.0;
  for (double s : scales_x) sum_x += s;
  for (double s : scales_y) sum_y += s;
  const double avg_x = sum_x / static_cast<double>(scales_x.size());
  const double avg_y = sum_y / static_cast<double>(scales_y.size());
  // Working on a copy lets the non-finite exit below leave the out argument untouched.
  Keypoints result = keypoints;
  for (int slot : kRepairCornerOrder) {
    if (static_cast<size_t>(slot) >= template_keypoints.size() ||
        static_cast<size_t>(slot) >= result.size()) {
      continue;
    }
    const double new_x = template_keypoints[slot].x * avg_x;
    const double new_y = template_keypoints[slot].y * avg_y;
    // The host's round() of NaN or infinity raises: the repair is abandoned.
    if (!std::isfinite(new_x) || !std::isfinite(new_y)) return false;
    // Half to even matters at exact halves: 2.5 becomes 2, while 3.5 becomes 4.
    result[slot] = Keypoint(RoundHalfEven(new_x), RoundHalfEven(new_y));
  }
  out->keypoints = std::move(result);
  out->kind = CornerRepairKind::kRebuilt;
  return true;
}

}  // namespace

bool ValidateKeypointsCorners(const Keypoints& frame_keypoints,
                              const Keypoints& template_keypoints) {
  // A failed fit or a bad projection arrives as an exception, so getting past both calls is what
  // counts as a pass.
  try {
    Keypoints filtered_template, filtered_frame;
    const size_t n = std::min(frame_keypoints.size(), template_keypoints.size());
    for (size_t i = 0; i < n; ++i) {
      if (!Detected(frame_keypoints[i])) continue;
      filtered_template.push_back(template_keypoints[i]);
      filtered_frame.push_back(frame_keypoints[i]);
    }
    if (filtered_frame.size() < 4) return false;
    // Every kept frame point is present, so the fit uses exactly these pairs.
    const cv::Mat homography = FitHomography(filtered_template, filtered_frame);
    // Takes the full template list, not the filtered one, since filtering shifts the slots and may
    // drop corners.
    ValidateProjectedCorners(template_keypoints, homography);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Keypoints StandardTemplateKeypoints() {
  Keypoints standard;
  for (const cv::Point& p : TemplateKeypoints()) standard.emplace_back(p.x, p.y);
  return standard;
}

Keypoints CornerCheckTemplate(const TemplateSnapshot& snapshot) {
  return snapshot.keypoints_loaded ? snapshot.keypoints
                                            : StandardTemplateKeypoints();
}

CornerRepair AdjustKeypointsToPassValidation(const Keypoints& keypoints,
                                             const TemplateSnapshot& snapshot) {
  CornerRepair unchanged;
  unchanged.keypoints = keypoints;
  const Keypoints check_template = CornerCheckTemplate(snapshot);
  if (ValidateKeypointsCorners(keypoints, check_template)) return unchanged;

  std::vector<DetectedCorner> corners;
  for (int slot : kRepairCornerOrder) {
    // A list of 29 entries has no slot 29, so it ends with at most three corners and is returned
    // as it came.
    if (static_cast<size_t>(slot) >= keypoints.size()) continue;
    const Keypoint& p = keypoints[slot];
    if (Detected(p)) corners.push_back({p.x, p.y, slot});
  }
  if (corners.size() < 4) return unchanged;

  CornerRepair variant;
  if (Relabel(keypoints, corners, &variant) &&
      ValidateKeypointsCorners(variant.keypoints, check_template)) {
    return variant;
  }
  // The rebuild needs the template state itself (unset: the repair's guard ends it).
  if (!snapshot.keypoints_loaded) return unchanged;
  // Relabel may have succeeded and then failed the check, so this clears its source_slots before
  // Rebuild, which doesn't set them.
  variant = CornerRepair();
  if (Rebuild(keypoints, snapshot.keypoints, &variant) &&
      ValidateKeypointsCorners(variant.keypoints, check_template)) {
    return variant;
  }
  return unchanged;
}

}  // namespace mivra

/*
 * Compares detections with the pitch template slot by slot: position p of a frame's list and of
 * the template table mean the same pitch point. The code first derives one template-to-pixel
 * scale, then gives each present point an error score. It next collects every conflicting pair
 * from the untouched list, and blanks points after that. This order matters: a refusal throws
 * while conflicts are collected, before a line is printed, and a pair's scores do not depend on
 * earlier removals.
 */
#include "mivra/postprocess/duplicates.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// All three limits are strict, so a distance of exactly 50, 100 or 30 does not qualify. The first
// two are in template units, the third in pixels. As 100 exceeds 50, the two sides of a conflict
// are also score partners of each other, so neither is left with the default score 0.0.
constexpr double kScorePartnerTemplateDistance = 50.0;
constexpr double kConflictTemplateDistance = 100.0;
constexpr double kConflictDetectedDistance = 30.0;
constexpr double kUnverifiedPenalty = 1.0;

double Distance(const Keypoint& a, const Keypoint& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Writes 110.0 as "110" and leaves 110.5 to the float form. The bound of 1e18 keeps the cast
// inside the range of long long, and the finite test is needed because infinity equals its own
// truncation.
std::string CoordinateText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e18) {
    return std::to_string(static_cast<long long>(v));
  }
  return FormatPythonFloat(v);
}

// A negative index turns into a huge size_t on the way in, so it throws here as well.
const Keypoint& At(const Keypoints& list, size_t i) {
  if (i >= list.size()) throw IndexError("list index out of range");
  return list[i];
}

// Mean of the values in collection order: the sum first, then one division.
double Mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  // Callers test for an empty list first: 0.0 / 0 would give NaN.
  return sum / static_cast<double>(values.size());
}

// One pair to settle, as 0-based slots. The scores are mean relative errors, so the larger one
// loses.
struct Conflict {
  int remove_idx;
  int keep_idx;
  double remove_score;
  double keep_score;
};

}  // namespace

// The text is fixed here from the point, so code that changes the point later must build a new
// entry. The default flags stay, which lets the entry pass the nearby check.
DetectedKeypoint TupleEntry(const Keypoint& point) {
  DetectedKeypoint e;
  e.point = point;
  e.text = "(" + CoordinateText(point.x) + ", " + CoordinateText(point.y) + ")";
  return e;
}

const std::vector<int>& NearbySideSlots(int64_t kp_idx) {
  // Never destroyed: a loop's thread may still read them while the process exits.
  static const auto& kLeft = *new std::vector<int>{9, 10, 11, 12};
  static const auto& kRight =
      *new std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  static const auto& kNone = *new std::vector<int>;
  // The returned list contains `kp_idx` itself, which callers must skip. A negative index matches
  // neither side.
  if (std::find(kLeft.begin(), kLeft.end(), kp_idx) != kLeft.end()) return kLeft;
  if (std::find(kRight.begin(), kRight.end(), kp_idx) != kRight.end()) return kRight;
  return kNone;
}

std::optional<double> ValidateWithNearbyKeypoints(int64_t kp_idx, const Keypoint& kp,
                                                  const std::vector<int64_t>& valid_indices,
                                                  const Keypoints& result,
                                                  const Keypoints& template_keypoints,
                                                  std::optional<double> scale_factor) {
  // The signed count lets negative indices compare correctly: with 32 points, -32 to 31 pass and
  // -1 reads slot 31.
  const int64_t n_template = static_cast<int64_t>(template_keypoints.size());
  if (kp_idx < -n_template || kp_idx >= n_template) throw IndexError("list index out of range");
  const Keypoint& kp_template =
      template_keypoints[static_cast<size_t>(kp_idx < 0 ? kp_idx + n_template : kp_idx)];

  const std::vector<int>& side = NearbySideSlots(kp_idx);
  if (side.empty()) return std::nullopt;

  struct Neighbour {
    Keypoint detected;
    Keypoint template_point;
  };
  // Neighbours are gathered before any arithmetic, in the order of the side list. The sum
  // therefore does not depend on the order of `valid_indices`, and a slot repeated there counts
  // once.
  std::vector<Neighbour> neighbours;
  for (int slot : side) {
    if (slot == kp_idx) continue;
    if (std::find(valid_indices.begin(), valid_indices.end(), slot) == valid_indices.end()) continue;
    neighbours.push_back({At(result, slot), At(template_keypoints, slot)});
  }
  if (neighbours.empty()) return std::nullopt;

  // None and 0 both mean unscaled (the host's truth value of the factor).
  const bool scaled = scale_factor.has_value() && *scale_factor != 0.0;
  std::vector<double> distance_errors;
  for (const Neighbour& n : neighbours) {
    const double detected_dist = Distance(kp, n.detected);
    const double template_dist = Distance(kp_template, n.template_point);
    // Written as a negated comparison so that NaN is skipped too; a zero distance would end up as
    // the divisor below.
    if (!(template_dist > 0)) continue;
    const double expected_dist = scaled ? template_dist * *scale_factor : template_dist;
    // A negative scale ends here for each neighbour, which leaves no errors and gives
    // std::nullopt.
    if (!(expected_dist > 0)) continue;
    // Relative to the expected distance: 20 detected against 10 in the template gives 1.0 unscaled
    // and 0.0 with scale 2.
    distance_errors.push_back(std::fabs(detected_dist - expected_dist) / expected_dist);
  }
  if (distance_errors.empty()) return std::nullopt;
  return Mean(distance_errors);
}

DuplicateRemoval RemoveDuplicateDetections(const DetectedKeypoints& entries,
                                           const Keypoints& template_keypoints) {
  // The working list: the first 32 entries, padded with (0, 0).
  DetectedKeypoints working(entries.begin(),
                          entries.begin() + std::min(entries.size(), kKeypointListLength));
  while (working.size() < kKeypointListLength) working.push_back(TupleEntry({0, 0}));

  DuplicateRemoval out;
  out.keypoints.reserve(kKeypointListLength);
  // `out.keypoints` mirrors the points of `working`: the nearby check reads the first, distances
  // and texts the second. Blanking must change both.
  for (const DetectedKeypoint& e : working) out.keypoints.push_back(e.point);

  std::vector<int> valid;
  for (int p = 0; p < static_cast<int>(kKeypointListLength); ++p) {
    const Keypoint& k = working[p].point;
    // Both coordinates must be positive, so (0, 100) is absent. Slots are collected in ascending
    // order, which later makes `a` the lower slot of a pair.
    if (k.x > 0 && k.y > 0) valid.push_back(p);
  }
  // Without a pair there is nothing to compare, and a template table that is too short goes
  // unnoticed.
  if (valid.size() < 2) return out;
  // Run for its bounds check: `T` below indexes the template unchecked.
  for (int p : valid) At(template_keypoints, p);

  auto T = [&](int a, int b) { return Distance(template_keypoints[a], template_keypoints[b]); };
  auto D = [&](int a, int b) { return Distance(working[a].point, working[b].point); };

  // Scale factor from the pair with the greatest template distance whose detections differ.
  double max_template_dist = 0.0, max_detected_dist = 0.0;
  bool chosen = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    for (size_t j = i + 1; j < valid.size(); ++j) {
      const double t = T(valid[i], valid[j]);
      const double d = D(valid[i], valid[j]);
      // The strict comparison keeps the first of equally distant pairs. Requiring d > 0 keeps the
      // scale above zero, since it later multiplies a divisor.
      if (t > max_template_dist && d > 0) {
        max_template_dist = t;
        max_detected_dist = d;
        chosen = true;
      }
    }
  }
  std::optional<double> scale_factor;
  if (chosen) scale_factor = max_detected_dist / max_template_dist;

  // Keypoint scores: the mean relative distance error against partners far on the pitch.
  std::vector<double> keypoint_score(kKeypointListLength, 0.0);
  for (int p : valid) {
    std::vector<double> errors;
    for (int q : valid) {
      if (q == p) continue;
      const double t = T(p, q);
      if (!(t > kScorePartnerTemplateDistance)) continue;
      // For slots 0 and 13 alone, 10 pixels and 522 units apart, the scale is 10 / 522. The
      // expected distance is then 10 again and both scores are 0. With all points on one pixel
      // there is no scale and each error is |0 - t| / t = 1.
      const double expected = scale_factor ? t * *scale_factor : t;
      errors.push_back(std::fabs(D(p, q) - expected) / expected);
    }
    keypoint_score[p] = errors.empty() ? 0.0 : Mean(errors);
  }

  std::vector<int64_t> valid_indices(valid.begin(), valid.end());
  auto nearby = [&](int p) {
    const DetectedKeypoint& e = working[p];
    // Tested for the sides of a conflict alone; an entry of another type that conflicts with
    // nothing passes through.
    if (!e.is_tuple) {
      throw TypeError("Argument 'kp' has incorrect type (expected tuple, got " + e.type_name + ")");
    }
    return ValidateWithNearbyKeypoints(p, e.point, valid_indices, out.keypoints,
                                       template_keypoints, scale_factor);
  };

  std::vector<Conflict> conflicts;
  for (size_t i = 0; i < valid.size(); ++i) {
    for (size_t j = i + 1; j < valid.size(); ++j) {
      const int a = valid[i], b = valid[j];
      if (!(T(a, b) > kConflictTemplateDistance && D(a, b) < kConflictDetectedDistance)) continue;
      const std::optional<double> na = nearby(a);
      const std::optional<double> nb = nearby(b);
      double va, vb;
      // A nearby value is used as it stands. If just one side has one, the other competes with its
      // general score plus the penalty: a score of 0.478 becomes 1.478 and still wins against a
      // nearby value of 2.448. With none on either side, the general scores compete directly.
      if (na && nb) {
        va = *na;
        vb = *nb;
      } else if (na) {
        va = *na;
        vb = keypoint_score[b] + kUnverifiedPenalty;
      } else if (nb) {
        va = keypoint_score[a] + kUnverifiedPenalty;
        vb = *nb;
      } else {
        va = keypoint_score[a];
        vb = keypoint_score[b];
      }
      // Equal scores fall to the else branch, which removes the later slot.
      if (va > vb) {
        conflicts.push_back({a, b, va, vb});
      } else {
        conflicts.push_back({b, a, vb, va});
      }
    }
  }

  std::set<int> removed;
  for (const Conflict& c : conflicts) {
    // Tests the slot to remove, not the slot to keep. A conflict whose kept side is already blank
    // is still carried out, and its line then shows that side at (0, 0).
    if (removed.count(c.remove_idx)) continue;
    const DetectedKeypoint& remove = working[c.remove_idx];
    const DetectedKeypoint& keep = working[c.keep_idx];
    PrintLine("Removing duplicate detection: keypoint " + std::to_string(c.remove_idx + 1) +
              " at " + remove.text + " conflicts with keypoint " + std::to_string(c.keep_idx + 1) +
              " at " + keep.text + " (detected distance: " +
              FormatFixed(Distance(remove.point, keep.point), 1) +
              ", template distance: " + FormatFixed(T(c.remove_idx, c.keep_idx), 1) +
              "). Keeping keypoint " + std::to_string(c.keep_idx + 1) +
              " (score: " + FormatFixed(c.keep_score, 3) + " vs " +
              FormatFixed(c.remove_score, 3) + ").");
    // The line above must be built first, because `remove` refers to this very entry.
    working[c.remove_idx] = TupleEntry({0, 0});
    out.keypoints[c.remove_idx] = Keypoint(0, 0);
    removed.insert(c.remove_idx);
    out.removed.push_back(c.remove_idx);
  }
  return out;
}

}  // namespace mivra

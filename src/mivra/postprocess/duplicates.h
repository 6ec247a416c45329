// Duplicate removal: two detections a few pixels apart whose template points lie far apart
// on the pitch cannot both be right. The one whose distances to the other detections agree
// worse with the template is blanked to (0, 0); no point is ever moved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivra/projection/homography.h"

namespace mivra {

// Fixed length of a pitch keypoint list.
constexpr size_t kKeypointListLength = 32;

// One entry of a frame's keypoint list as duplicate removal reads it.
struct DetectedKeypoint {
  Keypoint point;          // only read where x > 0 and y > 0 (NaN compares as absent)
  bool is_tuple = true;    // the nearby check accepts only a tuple as the point
  std::string type_name = "tuple";  // the entry's type name, for the nearby check's TypeError
  std::string text;        // the entry's host text form, e.g. "(110, 100)", for the removal line
};
using DetectedKeypoints = std::vector<DetectedKeypoint>;

// A tuple entry (x, y) whose text is the host's form of a pair of numbers: integral
// coordinates as ints ("(110, 100)"), others as the host's float repr.
DetectedKeypoint TupleEntry(const Keypoint& point);

// The slots of the side of the pitch that `kp_idx` belongs to (9..12 left, 17..29 right,
// in that order), or an empty list for a slot of neither side.
const std::vector<int>& NearbySideSlots(int64_t kp_idx);

// validate_with_nearby_keypoints: the mean relative error (sum in collection order, divided
// by the count) between the detected distances from `kp` to its present same-side
// neighbours and their template distances, scaled by `scale_factor` when it is set and
// non-zero. std::nullopt when the slot belongs to no side or no neighbour can be compared.
// `template_keypoints[kp_idx]` is read first, with the host's negative indexing; throws
// IndexError "list index out of range" for a slot outside `template_keypoints`, or a
// neighbour slot outside `result` or `template_keypoints`.
std::optional<double> ValidateWithNearbyKeypoints(int64_t kp_idx, const Keypoint& kp,
                                                  const std::vector<int64_t>& valid_indices,
                                                  const Keypoints& result,
                                                  const Keypoints& template_keypoints,
                                                  std::optional<double> scale_factor);

struct DuplicateRemoval {
  Keypoints keypoints;       // the 32 working entries, (0, 0) where removed
  std::vector<int> removed;  // the positions blanked, in the order they were blanked
};

// remove_duplicate_detections on `entries` (any length: cut to or padded with (0, 0) up to
// 32), with `template_keypoints` the module's TEMPLATE_KEYPOINTS in template units. Prints one
// removal line per blanked position through PrintLine, before blanking it. Throws, with
// nothing printed: IndexError "list index out of range" when `template_keypoints` is too
// short for a valid position; TypeError "Argument 'kp' has incorrect type (expected tuple,
// got <type>)" when a side of a conflict is not a tuple (the nearby check refuses it).
DuplicateRemoval RemoveDuplicateDetections(const DetectedKeypoints& entries,
                                           const Keypoints& template_keypoints);

}  // namespace mivra

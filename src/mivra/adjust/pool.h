// The candidate pool of one frame and the rules that build it: clamping into the frame, the
// clamped input set, the misalignment moves and the geometric families, in pool order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mivra/adjust/metadata.h"
#include "mivra/adjust/misalignment.h"
#include "mivra/projection/homography.h"
#include "mivra/records/template_state.h"

namespace mivra {

// Two parallel lists: candidates[i] was made as metadata[i] says. Always appended together.
struct CandidatePool {
  std::vector<Keypoints> candidates;
  std::vector<CandidateMetadata> metadata;

  void Add(Keypoints candidate, CandidateMetadata how) {
    candidates.push_back(std::move(candidate));
    metadata.push_back(std::move(how));
  }
  size_t size() const { return candidates.size(); }
};

// clamp_coordinates: each coordinate truncated toward zero (the host's int()), then limited
// to 0 .. width - 1 and 0 .. height - 1, each axis on its own. Huge finite values land on the
// frame edge. Throws ValueError "cannot convert float NaN to integer" and OverflowError
// "cannot convert float infinity to integer" (x converted before y).
Keypoint ClampCoordinates(double x, double y, int64_t frame_width, int64_t frame_height);

// A point moved into the frame: (0, 0) stays (0, 0); any other point is clamped (and becomes
// (0, 0) when both its coordinates clamp to 0).
Keypoint ClampPresentPoint(const Keypoint& p, int64_t frame_width, int64_t frame_height);

// ClampPresentPoint on every entry, in order (throws at the first entry that fails).
Keypoints ClampKeypoints(const Keypoints& keypoints, int64_t frame_width, int64_t frame_height);

// The pool of one frame, in order: the clamped input set ('original',); when more than 3
// points are present: the misalignment moves ('misalign', slot, dx, dy, step) for the 8
// highest priorities of `misalignment`, the scalings ('scale', f) about the centroid, the
// corner repair ('twisted', 'validation_fix') when it changes the set, the nudges of the two
// top corners ('twisted', 'corner', slot, dx, dy), the wide scalings ('wide_line', f) and the
// corner shrinks ('ground_coverage', 'corner', s). Entries a family does not move are the
// input's (not clamped); every moved entry is clamped. `snapshot` gives the corner
// repair its template keypoints. Throws as ClampCoordinates does for a present point with a
// NaN or infinite coordinate (the corner families' own failures are dropped, as their guards
// say).
CandidatePool BuildCandidatePool(const Keypoints& adjusted, int64_t frame_width,
                                 int64_t frame_height, const MisalignmentInfo& misalignment,
                                 const TemplateSnapshot& snapshot);

// The pool with every candidate clamped entry by entry (ClampKeypoints), metadata unchanged.
CandidatePool ReclampPool(const CandidatePool& pool, int64_t frame_width, int64_t frame_height);

}  // namespace mivra

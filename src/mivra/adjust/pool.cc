/*
 * Turns a frame's keypoint set into a list of candidate sets, each stored with a tag of how it was
 * made. BuildCandidatePool adds the clamped input, returns if fewer than four points are present,
 * and otherwise runs the families in a fixed order that the tests compare. A family copies the
 * input, moves some entries and appends to the shared pool; none builds on another's candidates.
 * Outside the first and the repaired set, unmoved entries keep their raw coordinates, possibly
 * beyond the frame, until ReclampPool passes over the finished pool.
 */
#include "mivra/adjust/pool.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "mivra/adjust/corners.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

// The host's int() of a coordinate followed by the clamp, without an integer overflow for
// huge finite values (the host's big ints clamp to the edge the same way).
double ClampAxis(double value, int64_t size) {
  // Without this test NaN would pass through std::min and come out of std::max as 0, a silent move
  // to the edge.
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  const double truncated = std::trunc(value) + 0.0;  // -0.0 becomes 0
  // Stays in double: with size 640, 645 gives 639 and 1e300 gives 639 too, with no cast to an
  // integer type.
  return std::max(0.0, std::min(truncated, static_cast<double>(size - 1)));
}

// The four corner slots, top-left, top-right, bottom-right, bottom-left.
constexpr std::array<int, 4> kCornerSlots = {kCornerTopLeft, kCornerTopRight, kCornerBottomRight,
                                             kCornerBottomLeft};

struct PresentPoint {
  size_t slot;
  double x, y;
};

// The points moved about `center` by `factor`, rounded and clamped; all other entries as in
// `adjusted`.
Keypoints ScaledAbout(const Keypoints& adjusted, const std::vector<PresentPoint>& points,
                      const cv::Point2d& center, double factor, int64_t width, int64_t height) {
  Keypoints test_kps = adjusted;
  for (const PresentPoint& p : points) {
    // With centre 150, 100 scaled by 1.05 is 97.5 and goes to the even 98. The rounding must come
    // before ClampCoordinates, which truncates and would turn 99.6 into 99.
    const double new_x = RoundHalfEven(center.x + (p.x - center.x) * factor);
    const double new_y = RoundHalfEven(center.y + (p.y - center.y) * factor);
    test_kps[p.slot] = ClampCoordinates(new_x, new_y, width, height);
  }
  return test_kps;
}

// The mean of the points' coordinates: sums in list order over the count.
cv::Point2d Centroid(const std::vector<PresentPoint>& points) {
  double sum_x = 0.0, sum_y = 0.0;
  for (const PresentPoint& p : points) {
    sum_x += p.x;
    sum_y += p.y;
  }
  // Callers pass at least four points, so n is not zero.
  const double n = static_cast<double>(points.size());
  return cv::Point2d(sum_x / n, sum_y / n);
}

// The corners with both coordinates non-zero, in corner order.
std::vector<PresentPoint> PresentCorners(const Keypoints& adjusted) {
  std::vector<PresentPoint> corners;
  for (int slot : kCornerSlots) {
    if (static_cast<size_t>(slot) >= adjusted.size()) continue;
    const Keypoint& p = adjusted[slot];
    // Stricter than the test for a present point: (0, 200) is scaled with the others in
    // BuildCandidatePool but is no corner here.
    if (p.x != 0 && p.y != 0) corners.push_back({static_cast<size_t>(slot), p.x, p.y});
  }
  return corners;
}

void AddMisalignmentMoves(const Keypoints& adjusted, const MisalignmentInfo& misalignment,
                          int64_t width, int64_t height, CandidatePool* pool) {
  std::vector<const MisalignmentEntry*> by_priority;
  for (const MisalignmentEntry& e : misalignment) by_priority.push_back(&e);
  // Largest priority first; equal priorities keep slot order.
  std::stable_sort(by_priority.begin(), by_priority.end(),
                   [](const MisalignmentEntry* a, const MisalignmentEntry* b) {
                     // Priority is magnitude times count, so 20 over 2 pixels ties with 40 over 1.
                     return a->magnitude * static_cast<double>(a->count) >
                            b->magnitude * static_cast<double>(b->count);
                   });
  if (by_priority.size() > 8) by_priority.resize(8);
  for (const MisalignmentEntry* e : by_priority) {
    // The slot indexes adjusted directly, so the entries must belong to this same keypoint list.
    const Keypoint& p = adjusted[e->slot];
    // 15% of the mean distance, cut to a whole number and held within 2 to 10: 50 gives 7, 5 gives
    // 2, 79 gives 10.
    const int64_t optimal_step = std::max<int64_t>(
        2, std::min<int64_t>(10, static_cast<int64_t>(std::trunc(e->magnitude * 0.15))));
    for (double step_mult : {1.0, 1.5, 2.0}) {
      // 7 x 1.5 = 10.5 becomes 10, so the steps for 7 are 7, 10 and 14.
      const double step = RoundHalfEven(static_cast<double>(optimal_step) * step_mult);
      const double dx = RoundHalfEven(e->dx_dir * step);
      const double dy = RoundHalfEven(e->dy_dir * step);
      Keypoints test_kps = adjusted;
      test_kps[e->slot] = ClampCoordinates(p.x + dx, p.y + dy, width, height);
      // The metadata holds the offsets asked for, not those left after clamping: at x = 3 a dx of
      // -4 is recorded as -4 though the point stops at 0.
      pool->Add(std::move(test_kps),
                {std::string("misalign"), static_cast<int64_t>(e->slot), static_cast<int64_t>(dx),
                 static_cast<int64_t>(dy), static_cast<int64_t>(step)});
    }
  }
}

void AddCornerRepairAndNudges(const Keypoints& adjusted, int64_t width, int64_t height,
                              const TemplateSnapshot& snapshot, CandidatePool* pool) {
  const CornerRepair repair = AdjustKeypointsToPassValidation(adjusted, snapshot);
  if (repair.keypoints != adjusted) {
    // The whole set is clamped here, not just the entries the repair changed.
    pool->Add(ClampKeypoints(repair.keypoints, width, height),
              {std::string("twisted"), std::string("validation_fix")});
  }
  const std::vector<PresentPoint> corners = PresentCorners(adjusted);
  // With all four present the list is in corner order, so indices 0 and 1 below are the top pair.
  // With one absent they could name other corners.
  if (corners.size() != 4) return;
  for (size_t k = 0; k < 2; ++k) {  // top-left, then top-right
    const PresentPoint& corner = corners[k];
    for (int64_t dx : {-3, 3}) {
      for (int64_t dy : {-3, 3}) {
        Keypoints test_kps = adjusted;
        test_kps[corner.slot] = ClampCoordinates(corner.x + static_cast<double>(dx),
                                                 corner.y + static_cast<double>(dy), width, height);
        pool->Add(std::move(test_kps), {std::string("twisted"), std::string("corner"),
                                        static_cast<int64_t>(corner.slot), dx, dy});
      }
    }
  }
}

void AddCornerShrinks(const Keypoints& adjusted, int64_t width, int64_t height,
                      CandidatePool* pool) {
  const std::vector<PresentPoint> corners = PresentCorners(adjusted);
  if (corners.size() < 4) return;
  // The centre of the four corners, not of all present points as in the scalings.
  const cv::Point2d center = Centroid(corners);
  for (double shrink : {0.9, 0.8}) {
    pool->Add(ScaledAbout(adjusted, corners, center, shrink, width, height),
              {std::string("ground_coverage"), std::string("corner"), shrink});
  }
}

}  // namespace

Keypoint ClampCoordinates(double x, double y, int64_t frame_width, int64_t frame_height) {
  // A statement of its own, because C++ leaves the order of argument evaluation open and x must
  // fail before y.
  const double clamped_x = ClampAxis(x, frame_width);
  return Keypoint(clamped_x, ClampAxis(y, frame_height));
}

Keypoint ClampPresentPoint(const Keypoint& p, int64_t frame_width, int64_t frame_height) {
  if (p.x == 0 && p.y == 0) return Keypoint(0, 0);
  return ClampCoordinates(p.x, p.y, frame_width, frame_height);
}

Keypoints ClampKeypoints(const Keypoints& keypoints, int64_t frame_width, int64_t frame_height) {
  Keypoints clamped;
  clamped.reserve(keypoints.size());
  for (const Keypoint& p : keypoints) clamped.push_back(ClampPresentPoint(p, frame_width, frame_height));
  return clamped;
}

CandidatePool BuildCandidatePool(const Keypoints& adjusted, int64_t frame_width,
                                 int64_t frame_height, const MisalignmentInfo& misalignment,
                                 const TemplateSnapshot& snapshot) {
  CandidatePool pool;
  // A NaN or infinite coordinate in a present point throws here, ahead of the count check and the
  // guarded steps.
  pool.Add(ClampKeypoints(adjusted, frame_width, frame_height), {std::string("original")});

  std::vector<PresentPoint> present;
  for (size_t i = 0; i < adjusted.size(); ++i) {
    if (adjusted[i].x != 0 || adjusted[i].y != 0) present.push_back({i, adjusted[i].x, adjusted[i].y});
  }
  if (present.size() <= 3) return pool;
  const cv::Point2d center = Centroid(present);

  AddMisalignmentMoves(adjusted, misalignment, frame_width, frame_height, &pool);
  for (double factor : {1.02, 1.01, 0.99, 0.98}) {
    pool.Add(ScaledAbout(adjusted, present, center, factor, frame_width, frame_height),
             {std::string("scale"), factor});
  }
  // The two corner steps drop their own failures; what they added before one stays.
  try {
    AddCornerRepairAndNudges(adjusted, frame_width, frame_height, snapshot, &pool);
  } catch (const std::exception&) {
  }
  for (double factor : {1.05, 0.95}) {
    pool.Add(ScaledAbout(adjusted, present, center, factor, frame_width, frame_height),
             {std::string("wide_line"), factor});
  }
  try {
    AddCornerShrinks(adjusted, frame_width, frame_height, &pool);
  } catch (const std::exception&) {
  }
  return pool;
}

CandidatePool ReclampPool(const CandidatePool& pool, int64_t frame_width, int64_t frame_height) {
  CandidatePool validated;
  for (size_t i = 0; i < pool.size(); ++i) {
    // Clamping an already clamped entry leaves it as it is, so moved points do not shift again.
    validated.Add(ClampKeypoints(pool.candidates[i], frame_width, frame_height), pool.metadata[i]);
  }
  return validated;
}

}  // namespace mivra

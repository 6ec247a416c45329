#include "mivra/candidates/cached_score.h"

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mivra/projection/lines.h"
#include "mivra/imaging/regions.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {

namespace {

// Sum of every value of a single-channel mask (exact: counts stay far below 2^53).
double SumValues(const cv::Mat& mask) { return cv::sum(mask)[0]; }

// min() and max() of the host over a sequence: the first value stays unless a later one
// compares smaller (larger), so a NaN never replaces a number nor is replaced.
struct Extent {
  double min_x, max_x, min_y, max_y;
};

Extent ExtentOf(const Keypoints& points) {
  Extent e{points[0].x, points[0].x, points[0].y, points[0].y};
  for (size_t i = 1; i < points.size(); ++i) {
    const Keypoint& p = points[i];
    if (p.x < e.min_x) e.min_x = p.x;
    if (p.x > e.max_x) e.max_x = p.x;
    if (p.y < e.min_y) e.min_y = p.y;
    if (p.y > e.max_y) e.max_y = p.y;
  }
  return e;
}

double CachedScore(const CandidateFrame& frame, const cv::Mat& mask_ground,
             const cv::Mat& mask_lines_expected, const Keypoints& frame_keypoints,
             const UnreadableEntries& unreadable, const cv::Rect* known_box) {
  if (!frame.sized()) throw RuntimeError(frame.size_error);
  const FrameEdges& edges = *frame.edges;
  const int frame_height = edges.height();
  const int frame_width = edges.width();

  // 1: detected lines. With a known box, everything outside the reach of the ground is 0 in
  // every mask below, so each sum and the coverage box are those of the whole frame.
  cv::Mat predicted;
  cv::Mat expected = mask_lines_expected;
  if (known_box != nullptr) {
    const cv::Rect box = PredictedLinesBox(edges, *known_box);
    predicted = PredictedLinesInBox(edges, mask_ground, box);
    expected = mask_lines_expected(box);
  } else {
    predicted = PredictedLines(edges, mask_ground);
  }
  // 2: overlap.
  cv::Mat overlap;
  cv::bitwise_and(expected, predicted, overlap);

  // 3: coverage of the expected lines' box (pixels equal to 1), no +1 on either side.
  cv::Mat ones;
  cv::compare(expected, 1, ones, cv::CMP_EQ);
  long long bbox_area = 1;
  const cv::Rect b = NonZeroBox(ones);
  if (!b.empty()) bbox_area = static_cast<long long>(b.width - 1) * (b.height - 1);
  const long long frame_area = static_cast<long long>(frame_height) * frame_width;
  if (frame_area == 0) throw ZeroDivisionError("division by zero");
  if (static_cast<double>(bbox_area) / static_cast<double>(frame_area) < 0.2) return 0.0;

  // 4: present keypoints; the first read of the entries.
  if (!unreadable.empty()) throw RuntimeError(unreadable.front().text);
  Keypoints valid;
  valid.reserve(frame_keypoints.size());
  for (const Keypoint& p : frame_keypoints) {
    if (!(p.x == 0 && p.y == 0)) valid.push_back(p);
  }
  if (valid.empty()) return 0.0;

  // 5 and 6: extent and spread.
  const Extent e = ExtentOf(valid);
  if (e.max_x < 0 || e.max_y < 0 || e.min_x >= frame_width || e.min_y >= frame_height) {
    PrintLine("All keypoints are outside the frame");
    return 0.0;
  }
  if (e.max_x - e.min_x > 2.0 * frame_width || e.max_y - e.min_y > 2.0 * frame_height) {
    PrintLine("Keypoints spread too wide");
    return 0.0;
  }

  // 7: the union and the detected pixels off the expected lines, on the values.
  cv::Mat inv_expected, rest, both;
  cv::bitwise_not(expected, inv_expected);
  cv::bitwise_and(inv_expected, predicted, rest);
  cv::bitwise_or(expected, predicted, both);
  const double pixels_rest = SumValues(rest);
  const double total_pixels = SumValues(both);
  if (total_pixels == 0) return 0.0;

  // 8: overlap ratio.
  const double pixels_overlapping = SumValues(overlap);
  const double pixels_on_lines = SumValues(expected);
  const double overlap_ratio = pixels_overlapping / (pixels_on_lines + 1e-8);

  // 9: stray lines.
  const double stray_share = pixels_rest / (total_pixels + 1e-8);
  if (overlap_ratio < 0.1) {
    if (stray_share > 0.9) return 0.0;
  } else if (stray_share > 0.95 && overlap_ratio < 0.2) {
    return 0.0;
  }
  // 10: clamped as the host's min(1.0, max(0.0, r)) does.
  const double at_least_zero = overlap_ratio > 0.0 ? overlap_ratio : 0.0;
  return at_least_zero < 1.0 ? at_least_zero : 1.0;
}

}  // namespace

double EvaluateKeypointsWithCachedData(const CandidateFrame& frame, const cv::Mat& mask_ground,
                                       const cv::Mat& mask_lines_expected,
                                       const Keypoints& frame_keypoints,
                                       const UnreadableEntries& unreadable,
                                       const cv::Rect* known_box) {
  try {
    return CachedScore(frame, mask_ground, mask_lines_expected, frame_keypoints, unreadable, known_box);
  } catch (const std::exception& e) {
    PrintLine("Error in cached keypoint evaluation: " + ExceptionText(e));
    return 0.0;
  }
}

}  // namespace mivra

/*
 * Computes box overlaps in two precisions whose rounding and NaN results are kept apart on
 * purpose. CalculateIou works in double with the host's ordering of max and min, while
 * FindBestMatch and OverlapsStaff share IouF, which works in single precision and takes the first
 * box's area from its caller.
 */
#include "mivra/team/boxes.h"

#include <cmath>

namespace mivra {

namespace {

// The host's max(a, b) and min(a, b): the first argument stays unless the second compares
// greater (smaller).
double HostMax(double a, double b) { return b > a ? b : a; }
double HostMin(double a, double b) { return b < a ? b : a; }

// Elementwise maximum/minimum of the array library: NaN in either operand gives NaN.
float ArrayMax(float a, float b) {
  // A bare comparison with NaN is false and would return b, making the result depend on the
  // operand order.
  if (std::isnan(a) || std::isnan(b)) return std::nanf("");
  return a > b ? a : b;
}
float ArrayMin(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::nanf("");
  return a < b ? a : b;
}

// Single-precision IoU as the vectorised code computes it; `target_area` is given so that
// the caller decides in which precision it was formed.
float IouF(const BoxF& t, float target_area, const BoxF& b) {
  const float x_left = ArrayMax(t.x1, b.x1);
  const float y_top = ArrayMax(t.y1, b.y1);
  const float x_right = ArrayMin(t.x2, b.x2);
  const float y_bottom = ArrayMin(t.y2, b.y2);
  // Each axis is clamped before the product; otherwise two gaps of -5 would multiply to an overlap
  // of 25.
  const float intersection =
      ArrayMax(0.0f, x_right - x_left) * ArrayMax(0.0f, y_bottom - y_top);
  const float box_area = (b.x2 - b.x1) * (b.y2 - b.y1);
  const float union_area = (target_area + box_area) - intersection;
  // A NaN union fails the comparison too, so callers get 0 and can compare the result without a
  // NaN test.
  return union_area > 0.0f ? intersection / union_area : 0.0f;
}

}  // namespace

double CalculateIou(const Box& box1, const Box& box2) {
  const double x_left = HostMax(box1.x1, box2.x1);
  const double y_top = HostMax(box1.y1, box2.y1);
  const double x_right = HostMin(box1.x2, box2.x2);
  const double y_bottom = HostMin(box1.y2, box2.y2);
  // Both comparisons are false for NaN, so such boxes go on to the division instead of returning
  // 0.
  if (x_right < x_left || y_bottom < y_top) return 0.0;
  const double intersection_area = (x_right - x_left) * (y_bottom - y_top);
  const double box1_area = (box1.x2 - box1.x1) * (box1.y2 - box1.y1);
  const double box2_area = (box2.x2 - box2.x1) * (box2.y2 - box2.y1);
  const double union_area = box1_area + box2_area - intersection_area;
  if (union_area == 0.0) return 0.0;
  return intersection_area / union_area;
}

BestMatch FindBestMatch(const BoxF& target, const std::vector<BoxF>& boxes,
                        double iou_threshold) {
  BestMatch result;
  if (boxes.empty()) return result;
  const float target_area = (target.x2 - target.x1) * (target.y2 - target.y1);
  bool any_valid = false;
  size_t best = 0;
  float best_iou = 0.0f;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const float iou = IouF(target, target_area, boxes[i]);
    // The IoU is widened, not the threshold narrowed: a single-precision 0.3 is about 0.300000012
    // and reaches a threshold of 0.3.
    if (static_cast<double>(iou) >= iou_threshold) any_valid = true;
    // The first box sets the start value even with IoU 0, and the strict comparison keeps the
    // earlier box on a tie.
    if (i == 0 || iou > best_iou) {
      best = i;
      best_iou = iou;
    }
  }
  if (!any_valid) return result;
  if (static_cast<double>(best_iou) >= iou_threshold) {
    result.index = best;
    result.iou = best_iou;
  }
  return result;
}

bool OverlapsStaff(const Box& player, const std::vector<BoxF>& staff_boxes) {
  const BoxF p{static_cast<float>(player.x1), static_cast<float>(player.y1),
               static_cast<float>(player.x2), static_cast<float>(player.y2)};
  // Formed from the double corners; subtracting the rounded corners in p could give a different
  // area.
  const double player_area = (player.x2 - player.x1) * (player.y2 - player.y1);
  const float player_area_f = static_cast<float>(player_area);
  for (const BoxF& staff : staff_boxes) {
    if (IouF(p, player_area_f, staff) >= 0.8f) return true;
  }
  return false;
}

}  // namespace mivra

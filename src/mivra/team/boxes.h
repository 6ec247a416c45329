// Box overlap of team classification: the IoU of two boxes, the best match of one box among
// a frame's classified players, and the staff-overlap test of the per-frame output rules.
//
// Boxes are corner form (x1, y1, x2, y2) in frame pixels, y pointing down; no absolute value
// is taken, so a box with x2 < x1 has a negative width.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace mivra {

struct Box {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct BoxF {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// IoU in double precision. Disjoint boxes (x_right < x_left or y_bottom < y_top) and a union
// of exactly 0 give 0.0; boxes that only touch give 0.0 through a zero intersection; a
// negative union is divided like any other. The larger/smaller of two values follows the
// host's max()/min() (the first value wins unless the second compares greater/smaller), so
// NaN coordinates behave as they do on the host.
double CalculateIou(const Box& box1, const Box& box2);

struct BestMatch {
  std::optional<size_t> index;  // empty: nothing reaches the threshold
  double iou = 0.0;             // the single-precision IoU, widened
};

// IoUs of `target` with every box in single precision (overlap per axis clamped at 0, NaN
// propagated as the array library does, union <= 0 or NaN gives 0), then the box with the
// largest IoU (earliest on a tie) when it reaches `iou_threshold` (compared as a double).
BestMatch FindBestMatch(const BoxF& target, const std::vector<BoxF>& boxes, double iou_threshold);

// Single-precision IoUs of one player box (double corners, each rounded to 32 bits where it
// meets a staff value; its area computed in double and rounded once) against every staff
// box. True when any IoU reaches 0.8 (in 32 bits).
bool OverlapsStaff(const Box& player, const std::vector<BoxF>& staff_boxes);

}  // namespace mivra

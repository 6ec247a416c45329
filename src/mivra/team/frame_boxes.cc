/*
 * Turns one frame's detector rows into output boxes and crop bounds. The staff-overlap pass runs
 * first over the raw rows; the main loop then filters, remaps and truncates each remaining row,
 * and a last step reduces several balls to one. Team predictions and overlaps are both keyed by
 * row index, so the rows must keep the order they had when those were made.
 */
#include "mivra/team/frame_boxes.h"

#include <cmath>
#include <string>

#include "mivra/util/errors.h"

namespace mivra {

double HostTrunc(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  return std::trunc(value) + 0.0;  // + 0.0 turns -0.0 into 0
}

bool IsPlayerRow(const DetectionRow& row) { return HostTrunc(row.cls) == 2.0; }

bool IsUnconfidentPlayer(const DetectionRow& row) {
  // A NaN class compares unequal and gives false here without throwing; the error comes later from
  // HostTrunc.
  return row.cls == 2.0 && row.conf < kPredictConfidence;
}

std::vector<size_t> StaffOverlapRows(const std::vector<DetectionRow>& rows) {
  std::vector<BoxF> staff_boxes;
  for (const DetectionRow& r : rows) {
    if (r.cls == 4.0) {
      staff_boxes.push_back({static_cast<float>(r.x1), static_cast<float>(r.y1),
                             static_cast<float>(r.x2), static_cast<float>(r.y2)});
    }
  }
  std::vector<size_t> overlapping;
  if (staff_boxes.empty()) return overlapping;
  for (size_t i = 0; i < rows.size(); ++i) {
    const DetectionRow& r = rows[i];
    if (r.cls == 2.0 && r.conf >= kPredictConfidence &&
        OverlapsStaff({r.x1, r.y1, r.x2, r.y2}, staff_boxes)) {
      overlapping.push_back(i);
    }
  }
  return overlapping;
}

std::vector<OutputBox> BuildFrameBoxes(const std::vector<DetectionRow>& rows,
                                       const std::map<size_t, int64_t>& team_predictions) {
  const std::vector<size_t> staff_overlap = StaffOverlapRows(rows);
  std::vector<OutputBox> boxes;
  size_t next_overlap = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const DetectionRow& r = rows[i];
    if (IsUnconfidentPlayer(r)) continue;
    // The overlap indices ascend, so one cursor is enough. The skip above cannot pass over a
    // listed index, since overlap rows have at least the confidence that it demands.
    if (next_overlap < staff_overlap.size() && staff_overlap[next_overlap] == i) {
      ++next_overlap;
      continue;
    }
    // Truncated before the team lookup, so a NaN class throws even for a row with a team. The
    // tests below use the mapped value: 4.7 is dropped as 4.
    double mapped = HostTrunc(r.cls);
    auto team = team_predictions.find(i);
    if (team != team_predictions.end()) mapped = team->second;
    if (mapped == 4.0) continue;
    if (mapped == 3.0 && r.conf < kClass3Confidence) continue;
    OutputBox box;
    // Corners are converted only after the drop rules, so a bad corner in a dropped row does not
    // throw here.
    box.x1 = HostTrunc(r.x1);
    box.y1 = HostTrunc(r.y1);
    box.x2 = HostTrunc(r.x2);
    box.y2 = HostTrunc(r.y2);
    box.cls_id = mapped;
    box.conf = r.conf;
    box.row_index = i;
    boxes.push_back(box);
  }

  // One ball per frame: the most confident (earliest on a tie) goes to the end.
  size_t n_balls = 0;
  size_t best = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].cls_id != 0.0) continue;
    // The zero count seeds best, which indexes boxes and not rows. The strict comparison keeps the
    // earlier ball on a tie.
    if (n_balls == 0 || boxes[i].conf > boxes[best].conf) best = i;
    ++n_balls;
  }
  if (n_balls > 1) {
    const OutputBox best_ball = boxes[best];
    std::vector<OutputBox> kept;
    kept.reserve(boxes.size() - n_balls + 1);
    for (const OutputBox& b : boxes) {
      if (b.cls_id != 0.0) kept.push_back(b);
    }
    kept.push_back(best_ball);
    boxes.swap(kept);
  }
  return boxes;
}

CropWindow PlayerCropWindow(const DetectionRow& row, int64_t frame_rows, int64_t frame_cols) {
  // Clamped in double first, so that no finite corner can overflow an integer.
  auto bound = [](double v, int64_t hi) {
    // An infinite corner throws here instead of being clamped. In a frame of 100, -5 becomes 0,
    // 30.7 becomes 30 and 150 becomes 100.
    const double t = HostTrunc(v);
    return t <= 0.0 ? int64_t{0} : (t >= static_cast<double>(hi) ? hi : static_cast<int64_t>(t));
  };
  CropWindow w;  // rows first, as the slice is written
  w.row_begin = bound(row.y1, frame_rows);
  w.row_end = bound(row.y2, frame_rows);
  w.col_begin = bound(row.x1, frame_cols);
  w.col_end = bound(row.x2, frame_cols);
  return w;
}

std::string PredictionLine(int64_t k, int64_t n) {
  // Multiplying before dividing keeps the ratio: 1 of 3 gives 100 - 33 = 67, whereas 1 / 3 in
  // integers would be 0.
  const int64_t saving = n > 0 ? 100 - (k * 100) / n : 0;
  return "Predicting teams for " + std::to_string(k) + "/" + std::to_string(n) +
         " frames (saving " + std::to_string(saving) + "% compute)";
}

}  // namespace mivra

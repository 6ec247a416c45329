// Per-frame output rules of team classification: which detector rows reach the host, with
// which class id (team remapping, staff overlap, confidence floors, one ball per frame), and
// the crop window of a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mivra/team/boxes.h"

namespace mivra {

// One detector row: corners in frame pixels, confidence and class value, as doubles.
struct DetectionRow {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, conf = 0, cls = 0;
};

// Class ids and confidence floors of the pass.
inline constexpr double kFitConfidence = 0.5;      // a player row is a fit sample from here
inline constexpr double kPredictConfidence = 0.6;  // a player row gets a team from here
inline constexpr double kClass3Confidence = 0.5;
inline constexpr int64_t kMinRowsForFit = 4;       // frames with fewer rows give no fit crops
inline constexpr int kTeamClassBase = 6;           // team id 0 -> 6, 1 -> 7
inline constexpr int64_t kMaxSamplesForFit = 1000;  // crops that trigger the main fit
inline constexpr int64_t kMinSamplesForFit = 16;    // crops that allow the fallback fit
inline constexpr int64_t kPredictionInterval = 1;   // every frame is predicted
inline constexpr double kTeamIouThreshold = 0.3;    // printed with the interval

// A player row: the class value truncated to an integer is 2 (so 2.5 counts, while the
// confidence floors test the class value itself for equality with 2). Throws ValueError for
// a NaN and OverflowError for an infinite class value, as the host's int() does.
bool IsPlayerRow(const DetectionRow& row);

// A row that phase 2 and the output drop: class value exactly 2 below confidence 0.6.
bool IsUnconfidentPlayer(const DetectionRow& row);

// The host's int() of a double, kept as an integral double so that any finite value converts
// (the host's ints are unbounded). NaN and infinity throw as TruncateToInt64 does.
double HostTrunc(double value);

// One output box. Corners and class id are integral doubles (see HostTrunc).
struct OutputBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, cls_id = 0;
  double conf = 0;
  size_t row_index = 0;  // where it came from (not part of the record)
};

// Row indices of confident players (class value 2, conf >= 0.6) that overlap a staff box
// (class value 4, any conf) by an IoU of 0.8 or more, in row order.
std::vector<size_t> StaffOverlapRows(const std::vector<DetectionRow>& rows);

// The frame's output boxes: unconfident players and staff-overlapping players dropped, team
// classes (6 or 7, by row index) replacing class 2, staff (mapped class 4) dropped, class 3
// below conf 0.5 dropped, and of several balls (class 0) only the most confident kept (the
// earliest on a tie), moved to the end. Throws the host's int() errors for a NaN or infinite
// class value or corner of a row that reaches the output.
std::vector<OutputBox> BuildFrameBoxes(const std::vector<DetectionRow>& rows,
                                       const std::map<size_t, int64_t>& team_predictions);

// Slice bounds of a crop: rows [row_begin, row_end), cols [col_begin, col_end), from the
// row's corners truncated toward zero and clamped to a frame of `frame_rows` by
// `frame_cols`: a box reaching past the left or top edge is cut there instead of wrapping to
// the far side. Empty when the box holds no pixel of the frame.
struct CropWindow {
  int64_t row_begin = 0, row_end = 0, col_begin = 0, col_end = 0;
  bool empty() const { return row_end <= row_begin || col_end <= col_begin; }
};
CropWindow PlayerCropWindow(const DetectionRow& row, int64_t frame_rows, int64_t frame_cols);

// "Predicting teams for k/n frames (saving s% compute)", s = 100 - k*100/n with truncating
// division; a batch of no frames saves 0%.
std::string PredictionLine(int64_t k, int64_t n);

}  // namespace mivra

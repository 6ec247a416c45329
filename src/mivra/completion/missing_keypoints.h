// Completion of a frame's missing pitch keypoints from the present ones by the geometry of
// the pitch template: the centre-circle mirror, then per side (left: keypoints 1-13, right:
// 18-30) the five-point fit, or the line groups with interpolation along the best vertical
// line, the right side's off-line rules, the crossing point 9 / 22 and the left side's
// extrapolation of keypoint 1.
//
// The routine works on a numeric shadow of the 32-entry working list. The caller supplies
// the entries (read lazily, in the order the routine reads them, so a malformed entry fails
// exactly where it is first read), builds the host objects of the placed points and prints
// the lines; see CompletionIO.
#pragma once

#include <cstdint>
#include <string>

namespace mivra {

// One coordinate of an entry as read. A coordinate that is not usable as a float carries the
// error that arithmetic on it raises; the routine throws it only when it computes with it.
struct KeypointCoordinate {
  enum class Error { kNone, kTypeError, kOverflowError, kValueError };
  double value = 0.0;
  Error error = Error::kNone;
  std::string message;  // text of the error, when there is one
};

// One entry of the working list as its (x, y) unpacking gives it. `present` is false for a
// missing point: both coordinates compare equal to 0.
struct KeypointEntry {
  bool present = false;
  KeypointCoordinate x;
  KeypointCoordinate y;
};

// How the caller builds the object of a placed point.
enum class PlacedForm {
  kIntegers,       // (int, int) from the integral values `x`, `y`
  kInt64Pair,      // a pair of 64-bit array integers `x64`, `y64` (the off-line rules)
  kIntegerXKeptY,  // (int `x`, the y object of slot `y_from_slot` as it was read)
};

struct PlacedPoint {
  int slot = 0;
  PlacedForm form = PlacedForm::kIntegers;
  double x = 0.0;
  double y = 0.0;
  int64_t x64 = 0;
  int64_t y64 = 0;
  int y_from_slot = -1;
};

// What the routine needs from its caller. Read is called at most once per slot, the first
// time the routine reads it; an exception it throws leaves the routine unchanged. Place
// replaces an entry of the working list. Print writes one line: `text`, followed, when
// `with_working_list`, by the text form of the working list as it stands.
class CompletionIO {
 public:
  virtual ~CompletionIO() = default;
  virtual KeypointEntry Read(int slot) = 0;
  virtual void Place(const PlacedPoint& point) = 0;
  virtual void Print(const std::string& text, bool with_working_list) = 0;
};

// Runs the completion over the caller's 32 slots (already padded or cut to 32).
// Throws ValueError "cannot convert float NaN to integer" / OverflowError "cannot convert
// float infinity to integer" when a point to place is not finite, the error of a coordinate
// that is not a number when the routine computes with it, and ValueError "SVD did not
// converge in Linear Least Squares" for a line fit through a non-finite x.
void CalculateMissingKeypoints(CompletionIO& io);

}  // namespace mivra

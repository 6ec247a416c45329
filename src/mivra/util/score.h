// A keypoint score. The blacklist rejection of the single-frame score returns the integer 0
// while every other rejection returns the float 0.0; the two compare equal but the host sees
// different types, so the score carries which one it is.
#pragma once

namespace mivra {

struct Score {
  double value = 0.0;
  bool integer_zero = false;  // true only for the integer 0 of a blacklist rejection

  static Score Float(double v) { return Score{v, false}; }
  static Score IntegerZero() { return Score{0.0, true}; }
};

}  // namespace mivra

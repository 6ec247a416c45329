// The keypoint entries a caller could not read, carried beside its point list to every check.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mivra {

// An entry of a keypoint list that a caller could not read as an (x, y) pair of numbers (an
// entry None, of three numbers, a coordinate that is not a number): its list slot, the
// reading's error text, and whether that error is a value error (a wrong count of values)
// rather than a type error. The slot holds (NaN, NaN) in the point list. Checks fail with
// that text at the first step that reads such an entry.
struct UnreadableEntry {
  size_t slot = 0;
  std::string text;
  bool value_error = false;
};
// Ascending by slot. Core callers, whose points are always readable, pass none.
using UnreadableEntries = std::vector<UnreadableEntry>;

}  // namespace mivra

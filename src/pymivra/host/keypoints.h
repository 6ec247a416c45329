// The one reader of keypoints from host lists. Every binding that takes (x, y) entries from
// the host reads them here.
//
// Host code runs while entries are read (an entry's __iter__, __float__, __eq__ or __lt__)
// and may change the caller's list: empty it, drop the entry being read. So the reader
//   - holds a strong reference to every entry while host code can run,
//   - takes entries from a list either all at once (a snapshot, as a host walk that collects
//     its entries before converting them) or one at a time at the moment of use, with the
//     list's own bounds check at that moment (IndexError "list index out of range"),
//   - never keeps a length or a borrowed item across host code.
// The policy says what differs between callers: how a coordinate becomes a number (and so
// which host error a bad one raises, or whether it is skipped), how a non-iterable entry is
// worded, and whether a y is read at all. A binding converts no coordinate itself: a caller
// whose rule differs from every CoordinateRule adds one here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mivra/projection/homography.h"
#include "pymivra/host/pairs.h"

namespace pymivra::host {

namespace py = pybind11;

// How a coordinate becomes a double.
enum class CoordinateRule {
  // The host's float() of the coordinate (a string of a number is parsed), as the template
  // state's extent reads it.
  kHostFloat,
  // float() of the coordinate as numpy converts it: an int beyond the double range raises
  // OverflowError "int too large to convert to float", a non-number TypeError.
  kFloat,
  // The frame-keypoint cleaning: numbers as doubles (an int beyond the double range becomes
  // an infinity of its sign: outside every frame); anything else is put through the
  // cleaning's comparisons (== 0, < 0, >= width, >= height) so that it fails as they fail.
  kCleaning,
  // The sparse scaling: a real number as a double; anything else runs the host operation the
  // scaling applies first (kScaleCompare: `v > 0`, with the y read only for an x > 0;
  // kScaleMultiply: `v * 1.0`) and then fails with TypeError "must be real number, not X".
  kScaleCompare,
  kScaleMultiply,
  // Lenient rules, for callers that skip or mark what they cannot take as a number: such a
  // coordinate is not read (ReadCoordinate gives nothing, ReadKeypoint NaN) instead of
  // raising; only an interrupt or exit request raised by its float() propagates.
  // The adjustment driver: ints, floats and objects with __float__ or __index__ whose float()
  // succeeds; an int beyond the double range becomes the largest double of its sign (like
  // the host's big int, it clamps to the frame edge).
  kDriver,
  // The duplicate and nearby rules: ints, floats and non-complex objects with __float__ whose
  // float() succeeds (an int beyond the double range is not read).
  kRealOrNaN,
};

struct KeypointPolicy {
  CoordinateRule coordinates = CoordinateRule::kFloat;
  NonIterableWording wording = NonIterableWording::kUnpack;
  int frame_width = 0;   // kCleaning only
  int frame_height = 0;  // kCleaning only
};

// One entry read as a keypoint. `x_is_int`: the x was a host int (the sparse placement keeps
// ints as ints). An unread y (kScaleCompare with x <= 0 and a y that is not a real number)
// is NaN.
struct HostKeypoint {
  mivra::Keypoint point;
  bool x_is_int = false;
};

// Unpacks `entry` into exactly two coordinates (UnpackPair's messages) and converts them.
HostKeypoint ReadKeypoint(py::handle entry, const KeypointPolicy& policy = {});

// float() of one coordinate as numpy converts it (kFloat).
double CoordinateAsDouble(py::handle value);

// One coordinate by a rule that reads a value on its own (kHostFloat, kFloat, kDriver,
// kRealOrNaN; std::invalid_argument for the others): nothing for a value a lenient rule does
// not read; the strict rules raise the host's error.
std::optional<double> ReadCoordinate(py::handle value, CoordinateRule rule);

// entry[index] by the host's subscription (its own errors: IndexError, KeyError, TypeError
// "'X' object is not subscriptable"), for rules that take items of an entry rather than
// unpacking it.
py::object EntryItem(py::handle entry, Py_ssize_t index);

// A coordinate converted with float() whose TypeError, OverflowError or ValueError is kept
// instead of raised, for a caller that reports it at the step that uses the value (any other
// error propagates). `error` is null when the value converted.
struct DeferredCoordinate {
  double value = 0;
  PyObject* error = nullptr;  // the host exception type (a borrowed built-in)
  std::string message;
};
DeferredCoordinate ReadCoordinateDeferred(py::handle value);

// Entry tests by subscription, short-circuit as the host's `and` (entry[1] is read only when
// the test on entry[0] holds), with host comparisons:
// entry[0] == 0 and entry[1] == 0, the missing-point test of rules that index entries;
bool IsMissingEntry(py::handle entry);
// entry[0] > 0 and entry[1] > 0, the detected-point test.
bool IsDetectedEntry(py::handle entry);

// list[i] now: a strong reference, or IndexError "list index out of range" past the list's
// current end. `list` must be a host list.
py::object ListItem(py::handle list, size_t i);

// The entries of a host list or tuple now (strong references, list[:]): host code run later
// cannot change which entries these are.
std::vector<py::object> Snapshot(py::handle sequence);

// Reads entries at `slots` of `list`, in that order, into a vector of `size` keypoints (other
// slots NaN). All entries are taken first (ListItem; IndexError for a slot past the end), then
// converted, as a host walk that collects entries and then makes an array of them.
mivra::Keypoints ReadSlots(py::handle list, const std::vector<size_t>& slots, size_t size,
                           const KeypointPolicy& policy = {});

// Every entry of a host sequence read by index at the moment of use (PySequence_GetItem:
// the sequence's own bounds check and errors), the first `count` of them.
std::vector<HostKeypoint> ReadEntries(py::handle sequence, size_t count,
                                      const KeypointPolicy& policy);

}  // namespace pymivra::host

// Unpacking of keypoint entries into (x, y) with the messages the system uses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace pymivra::host {

namespace py = pybind11;

// Text of the TypeError for an entry that cannot be iterated: the host's unpacking
// statement ("cannot unpack non-iterable X object") or the iteration protocol's
// ("'X' object is not iterable"), which compiled functions of the system give.
enum class NonIterableWording { kUnpack, kNotIterable };

// Unpacks an entry into exactly two objects. A non-iterable raises TypeError (wording as
// chosen); a sequence of another length raises ValueError "too many values to unpack
// (expected 2)" or "need more than N value(s) to unpack".
std::pair<py::object, py::object> UnpackPair(
    py::handle entry, NonIterableWording wording = NonIterableWording::kUnpack);

// Unpacks an entry into exactly n objects as the host's unpacking statement does: "cannot
// unpack non-iterable X object" (TypeError), "too many values to unpack (expected n)" and
// "not enough values to unpack (expected n, got m)" (ValueError), raised as host errors.
std::vector<py::object> UnpackExactly(py::handle entry, size_t n);

// Missing-point test: both coordinates equal zero as numbers.
bool IsMissingPoint(py::handle x, py::handle y);

}  // namespace pymivra::host

#include "pymivra/host/pairs.h"

#include <string>
#include <vector>

#include "pymivra/host/objects.h"

namespace pymivra::host {

namespace {

// The entry's first items, at most `n` + 1 of them (one more than wanted shows a surplus). A
// non-iterable raises TypeError in the chosen wording; an error raised by the entry's own
// __iter__ or by its iteration passes unchanged.
std::vector<py::object> TakeItems(py::handle entry, size_t n, NonIterableWording wording) {
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (it == nullptr) {
    // The iteration protocol's own error already has the second wording.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || wording == NonIterableWording::kNotIterable) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  return items;
}

}  // namespace

std::pair<py::object, py::object> UnpackPair(py::handle entry, NonIterableWording wording) {
  std::vector<py::object> items = TakeItems(entry, 2, wording);
  if (items.size() > 2) {
    throw py::value_error("too many values to unpack (expected 2)");
  }
  if (items.size() < 2) {
    const size_t n = items.size();
    throw py::value_error("need more than " + std::to_string(n) + " value" +
                          (n == 1 ? "" : "s") + " to unpack");
  }
  return {items[0], items[1]};
}

bool IsMissingPoint(py::handle x, py::handle y) {
  py::int_ zero(0);
  return Compare(x, zero, Py_EQ) && Compare(y, zero, Py_EQ);
}

std::vector<py::object> UnpackExactly(py::handle entry, size_t n) {
  std::vector<py::object> items = TakeItems(entry, n, NonIterableWording::kUnpack);
  if (items.size() > n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  if (items.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n,
                 items.size());
    throw py::error_already_set();
  }
  return items;
}

}  // namespace pymivra::host

// Small host-object operations the bindings share: attribute presence as the host tests it,
// box arguments, exception names and texts, integral doubles as host ints, list slices.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace pymivra::host {

namespace py = pybind11;

// obj.<name>, or nothing when the lookup raises AttributeError (only then: any other error
// of the lookup propagates, as with the host's hasattr()).
std::optional<py::object> GetAttrIfPresent(py::handle obj, const char* name);

// A parameter declared as a box of four floats: any sequence of exactly four numbers, each
// converted with the host's float(). Otherwise TypeError "Expected a sequence of size 4, got
// <type name>" (not a sequence) or "Expected a sequence of size 4, got size <n>".
std::array<double, 4> ArgBox(py::handle obj);

// Makes a pybind11 class with py::dynamic_attr() (its instances are tracked by the garbage
// collector) safe and whole for the collector, itself and the host's subclasses of it. Call
// once, right after the class is made, before any subclass is.
// - Deallocation: the one pybind11 gives such a class clears the instance's __dict__ while
//   the instance is still tracked, with no reference left: whatever that clearing runs (a
//   __del__, a weakref callback, a deallocation that lets the GIL go, as torch's tensors do)
//   may start a collection on this thread or another, which takes the instance for garbage and
//   deallocates it a second time, and the process's memory is corrupted. The class's instances
//   are untracked first, as CPython's own deallocations do.
// - Cycles through a subclass: on Python 3.11 pybind11 marks the class as keeping its
//   __dict__ where the interpreter manages it, but leaves its dict offset 0, the mark of a
//   class without one. A host subclass therefore "adds" a dict of its own, and the
//   interpreter's traversal of the subclass visits that same dict before pybind11's traversal
//   visits it again: the collector counts one reference too many, takes the dict for reachable
//   from outside, and an instance in a reference cycle is never freed (its whole model stays).
//   The class gets the dict offset the interpreter gives its own classes with such a dict, so
//   that a subclass inherits it and the dict is visited once.
void ReadyForCollector(py::handle cls);

// type(e).__name__ and str(e) of a host exception.
std::string ExceptionTypeName(const py::error_already_set& e);
std::string ExceptionText(const py::error_already_set& e);

// Inside a catch block: turns the current C++ exception into the host exception the
// translator maps it to and throws it as py::error_already_set (already-host errors are
// rethrown unchanged).
[[noreturn]] void RethrowAsHostError();

// A host int from a double that is already integral (finite).
py::object HostIntFromIntegral(double value);

// The host's comparison `a <op> b` (op: Py_LT, Py_EQ, ...) taken as a truth value; an error
// raised by either operand's method propagates.
bool Compare(py::handle a, py::handle b, int op);

// A host object as a number for the core's generic rules (IsBowtieOf, NearEdgesOf): each
// operator is the host's own operation, so the rule keeps the object's arithmetic (a numpy
// scalar's wrap-around and rounding, a big int's exactness) and raises its errors.
class Number {
 public:
  Number() = default;
  Number(py::object value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  const py::object& object() const { return value_; }

  friend Number operator-(const Number& a, const Number& b);
  friend Number operator*(const Number& a, const Number& b);
  friend bool operator<=(const Number& a, const Number& b);
  friend bool operator>=(const Number& a, const Number& b);
  friend bool operator>(const Number& a, const Number& b);

 private:
  py::object value_;
};

// A pair of host numbers with the members the core's point rules read.
struct NumberPoint {
  Number x;
  Number y;
};

// (entry[0], entry[1]) of a host entry by subscription, in that order.
NumberPoint NumberPointOf(py::handle entry);

// list[begin:end] of a host list (a new list; bounds clamped as the host clamps them).
py::object ListSlice(py::handle list, Py_ssize_t begin, Py_ssize_t end);

}  // namespace pymivra::host

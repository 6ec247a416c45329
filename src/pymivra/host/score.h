// Host form of a core Score: the integer 0 of a blacklist rejection, else a float.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "mivra/util/score.h"
#include "pymivra/host/args.h"
#include "pymivra/host/objects.h"

namespace pymivra::host {

inline pybind11::object ScoreToHost(const mivra::Score& s) {
  if (s.integer_zero) return pybind11::int_(0);
  return pybind11::float_(s.value);
}

// A host score as the core's: an exact int equal to 0 is the rejection's integer 0, anything
// else its float() (the host's errors for a value float() refuses).
inline mivra::Score ScoreFromHost(pybind11::handle score) {
  if (PyLong_CheckExact(score.ptr()) && Compare(score, pybind11::int_(0), Py_EQ)) {
    return mivra::Score::IntegerZero();
  }
  return mivra::Score::Float(HostFloat(score));
}

}  // namespace pymivra::host

// Host form of a core Score: the integer 0 of a blacklist rejection, else a float.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/util/score.h"

namespace pymivra::host {

inline pybind11::object ScoreToHost(const mivra::Score& s) {
  if (s.integer_zero) return pybind11::int_(0);
  return pybind11::float_(s.value);
}

}  // namespace pymivra::host

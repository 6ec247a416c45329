// Host code run from a thread of the core: the GIL, taken by a thread with its own cores.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/util/pooled_thread.h"

namespace pymivra::host {

// Holds the GIL for its scope. A thread bound to a core (mivra::CoreShare) runs with its own
// set of cores meanwhile, so that nothing the host's code does there, a thread it starts say,
// is tied to that core; the binding is left before the GIL is taken and taken back after it
// is released.
class HostAccess {
 public:
  HostAccess() = default;
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;

 private:
  mivra::UnboundScope unbound_;  // first in, last out
  pybind11::gil_scoped_acquire gil_;
};

}  // namespace pymivra::host

// Host code run from a thread of the core: the GIL, taken in one place.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/util/interruption.h"
#include "pymivra/host/interpreter_exit.h"

namespace pymivra::host {

// Holds the GIL for its scope: what a core thread does to reach host code (a printed line, a
// log record, a record's attribute). A thread that would take it while the interpreter
// finalizes parks for good instead (interpreter_exit.h). Throws mivra::HostCodeRefused inside a
// NoHostCode scope, where host code could wait on the module's own set-up or lock.
class HostAccess {
 public:
  HostAccess() = default;
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;

 private:
  struct ExitGate {
    ExitGate() {
      if (mivra::HostCodeBarred()) throw mivra::HostCodeRefused();
      ParkIfInterpreterGone();
    }
  } exit_gate_;
  pybind11::gil_scoped_acquire gil_;
  MarkGilHeld gil_mark_{true};
};

}  // namespace pymivra::host

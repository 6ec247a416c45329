// The calls lock of a Mivra object, taken by every method that uses its models or state.
#include <Python.h>

#include "mivra/util/interruption.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/miner/miner.h"

namespace pymivra {

namespace {

MivraObject* ObjectOf(const py::args& args, const py::kwargs& kwargs) {
  py::handle self;
  if (!args.empty()) {
    self = args[0];
  } else if (kwargs.contains("self")) {
    self = kwargs["self"];
  }
  if (!self || !py::isinstance<MivraObject>(self)) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h = instance->get_value_and_holder();
  return v_h ? static_cast<MivraObject*>(v_h.value_ptr()) : nullptr;
}

}  // namespace

ObjectCall::ObjectCall(const py::args& args, const py::kwargs& kwargs)
    : object_(ObjectOf(args, kwargs)) {
  if (object_ == nullptr) return;
  try {
    // One place in line for the whole wait: the checks between slices keep it.
    mivra::ThreadOwnedLock::Turn turn(object_->calls);
    while (!turn.held()) {
      {
        host::WithoutGil release;
        // A stop of the call this thread works for ends the wait too (Interrupted reaches the
        // host as the error that stopped it).
        if (!turn.WaitFor(mivra::kInterruptionPollInterval)) mivra::CheckInterruption();
      }
      if (!turn.held() && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  } catch (const mivra::WaitWouldDeadlock& e) {
    PyErr_SetString(PyExc_RuntimeError,
                    e.shape() == mivra::WaitWouldDeadlock::Shape::kCycle
                        ? "Mivra object is busy with a call that waits for the call this thread "
                          "works for: the wait would close a cycle between objects"
                        : "Mivra object is busy with the call this thread works for: host code "
                          "run by a call cannot call its own object from another thread");
    throw py::error_already_set();
  }
}

ObjectCall::~ObjectCall() {
  if (object_ != nullptr) object_->calls.Release();
}

}  // namespace pymivra

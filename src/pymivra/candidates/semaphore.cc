// The process-wide batch semaphore as a host object (_get_gpu_batch_semaphore), the gate the
// core search takes for whatever the host's slot holds, and the fallback's traceback.
#include <chrono>
#include <cmath>
#include <memory>

#include <pybind11/pybind11.h>

#include "mivra/candidates/candidate_search.h"
#include "mivra/util/batch_semaphore.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "pymivra/candidates/candidates.h"
#include "pymivra/host/args.h"
#include "pymivra/host/host_access.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/interruption.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"

namespace pymivra {

namespace {

using host::Param;

const char kSlot[] = "_gpu_batch_eval_semaphore";

// The host face of ProcessBatchSemaphore(): acquire/release/with as the host's plain
// semaphore has them, on the very counter the core takes.
struct HostSemaphore {};

// Waits for a permit without the GIL, in short slices so that a pending signal (Ctrl-C) is
// raised within a fraction of a second, as the host's own lock waits are interruptible.
// `seconds` < 0: no limit.
bool AcquireReleasingGil(double seconds) {
  mivra::BatchSemaphore& s = mivra::ProcessBatchSemaphore();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    double slice = 0.05;
    if (seconds >= 0) {
      const double left =
          seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (left <= 0) return s.TryAcquire();
      slice = std::min(slice, left);
    }
    {
      host::WithoutGil release;
      if (s.AcquireFor(slice)) return true;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

py::object Acquire(py::handle self, py::args args, py::kwargs kwargs) {
  auto [self_arg, blocking_arg, timeout_arg] = host::BindMethodArgs(
      "acquire", {"self", Param("blocking", py::bool_(true)), Param("timeout", host::None())},
      self, args, kwargs);
  const bool blocking = host::Truthy(blocking_arg);
  if (!blocking && !timeout_arg.is_none()) {
    throw py::value_error("can't specify timeout for non-blocking acquire");
  }
  if (!blocking) return py::bool_(mivra::ProcessBatchSemaphore().TryAcquire());
  if (timeout_arg.is_none()) return py::bool_(AcquireReleasingGil(-1));
  const double timeout = host::HostFloat(timeout_arg);
  // A timeout of 0 or less (or NaN) still takes a permit that is free now.
  return py::bool_(AcquireReleasingGil(std::isnan(timeout) ? 0.0 : std::max(timeout, 0.0)));
}

void Release(py::handle self, py::args args, py::kwargs kwargs) {
  auto [self_arg, n] =
      host::BindMethodArgs("release", {"self", Param("n", py::int_(1))}, self, args, kwargs);
  mivra::ProcessBatchSemaphore().Release(host::ArgInt64(n, "n"));
}

py::error_already_set HostErrorOf(const std::exception_ptr& error);

// A host object used as the with-statement uses it: __enter__ and __exit__ looked up on its
// type, __exit__ given the exception leaving the scope. Host errors go through the core as
// HostError/HostInterrupt.
class ContextManagerGate : public mivra::BatchGate {
 public:
  explicit ContextManagerGate(py::object manager) : manager_(std::move(manager)) {}
  ~ContextManagerGate() override {
    host::HostAccess access;
    exit_ = py::object();
    manager_ = py::object();
  }

  void Enter() override {
    host::HostAccess access;
    try {
      py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager_.ptr()));
      auto enter = host::GetAttrIfPresent(type, "__enter__");
      if (!enter) Unsupported("");
      auto exit = host::GetAttrIfPresent(type, "__exit__");
      if (!exit) Unsupported(" (missed __exit__ method)");
      exit_ = *exit;
      (*enter)(manager_);
    } catch (py::error_already_set& e) {
      ThrowAsCoreError(e);
    }
  }

  bool Exit(std::exception_ptr error) override {
    host::HostAccess access;
    try {
      if (!error) {
        exit_(manager_, py::none(), py::none(), py::none());
        return false;
      }
      const py::error_already_set host_error = HostErrorOf(error);
      return host::Truthy(exit_(manager_, host_error.type(), host_error.value(),
                                host_error.trace() ? host_error.trace() : py::none()));
    } catch (py::error_already_set& e) {
      ThrowAsCoreError(e);
    }
  }

 private:
  [[noreturn]] void Unsupported(const char* detail) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(manager_.ptr())->tp_name, detail);
    throw py::error_already_set();
  }

  py::object manager_;
  py::object exit_;
};

// The host error a core exception stands for (a carried host error is itself).
py::error_already_set HostErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HostError& e) {
    return e.error();
  } catch (...) {
    try {
      host::RethrowAsHostError();
    } catch (py::error_already_set& e) {
      return e;
    }
  }
}

// traceback.print_exception of the host exception a core exception maps to, on the host's
// sys.stderr.
void PrintHostTraceback(const std::exception_ptr& error) {
  host::HostAccess access;
  try {
    const py::error_already_set e = HostErrorOf(error);
    py::module_::import("traceback")
        .attr("print_exception")(e.type(), e.value(), e.trace() ? e.trace() : py::none());
  } catch (py::error_already_set& e) {
    if (!host::KeepStopError(e)) e.discard_as_unraisable("mivra traceback");
  }
}

}  // namespace

namespace {
// The one host object on the process semaphore, made at start-up and put into the slot on
// first use. Leaked on purpose: it lives as long as the process.
PyObject* g_host_semaphore = nullptr;
}  // namespace

py::object GetBatchSemaphore() {
  // The slot is a global of the module: a missing one is a name error, as for any global.
  PyObject* slot = PyDict_GetItemString(host::Module().attr("__dict__").ptr(), kSlot);
  if (slot == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", kSlot);
    throw py::error_already_set();
  }
  py::object current = py::reinterpret_borrow<py::object>(slot);
  if (current.is_none()) {
    // Stored without giving up the GIL: the first callers all get this one object.
    current = py::reinterpret_borrow<py::object>(g_host_semaphore);
    host::SetModuleAttr(kSlot, current);
  }
  return current;
}

py::object GetBatchSemaphoreArgs(py::args args, py::kwargs kwargs) {
  host::BindNoArgs("_get_gpu_batch_semaphore", args, kwargs);
  return GetBatchSemaphore();
}

std::shared_ptr<mivra::BatchGate> HostBatchGate() {
  host::HostAccess access;
  py::object semaphore = GetBatchSemaphore();
  if (py::isinstance<HostSemaphore>(semaphore)) return mivra::ProcessBatchGate();
  return std::make_shared<ContextManagerGate>(std::move(semaphore));
}

void InstallBatchSemaphore(py::module_& m) {
  py::class_<HostSemaphore>(m, "_BatchSemaphore")
      .def("acquire", &Acquire)
      .def("release", &Release)
      .def("__enter__",
           [](py::handle) { return py::bool_(AcquireReleasingGil(-1)); })
      .def("__exit__", [](py::handle, py::args) { mivra::ProcessBatchSemaphore().Release(1); });
  // The type stays internal: the module's names are those of the system.
  g_host_semaphore = py::cast(HostSemaphore{}).release().ptr();
  py::delattr(m, "_BatchSemaphore");
  mivra::SetDefaultBatchGateSource([] {
    try {
      return HostBatchGate();
    } catch (py::error_already_set& e) {
      // A failure while fetching the semaphore reaches the search's caller as it is.
      host::HostAccess access;
      ThrowAsCoreError(e);
    }
  });
  mivra::SetTracebackSink(&PrintHostTraceback);
}

}  // namespace pymivra

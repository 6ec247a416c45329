#include "pymivra/host/interruption.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>

#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"
#include "pymivra/host/interpreter_exit.h"
#include "mivra/util/output.h"

namespace pymivra::host {

namespace py = pybind11;

namespace {

// Taking the GIL costs a thread switch when host threads are running: ask a few times a
// second only.
constexpr std::chrono::milliseconds kProbeInterval{50};

unsigned long g_main_thread = 0;
std::atomic<int64_t> g_last_probe_ns{0};
// The error raised by a signal handler, kept (under the GIL) until the core's Interrupted
// reaches the binding.
PyObject* g_kept_type = nullptr;
PyObject* g_kept_value = nullptr;
PyObject* g_kept_traceback = nullptr;

bool HostProbe() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - g_last_probe_ns.load(std::memory_order_relaxed) <
      std::chrono::nanoseconds(kProbeInterval).count()) {
    return false;
  }
  g_last_probe_ns.store(now, std::memory_order_relaxed);
  if (!Py_IsInitialized()) return false;
  PyGILState_STATE gil = PyGILState_Ensure();
  bool stop = false;
  if (PyErr_CheckSignals() != 0) {
    stop = true;
    // A second request before the first reached the binding: the latest error wins.
    Py_XDECREF(g_kept_type);
    Py_XDECREF(g_kept_value);
    Py_XDECREF(g_kept_traceback);
    PyErr_Fetch(&g_kept_type, &g_kept_value, &g_kept_traceback);
  }
  PyGILState_Release(gil);
  return stop;
}

// KeyboardInterrupt or SystemExit raised by host code that core code reached, by the call it
// stopped (mivra::CurrentCall). Touched under the GIL only; never destroyed (it holds host
// objects, which must not be released after the interpreter ends).
std::unordered_map<const void*, py::error_already_set>& KeptByCall() {
  static auto* kept = new std::unordered_map<const void*, py::error_already_set>;
  return *kept;
}

// Sets the host error kept for the calling thread's call (KeyboardInterrupt if none was).
void RestoreKeptError() {
  auto& kept = KeptByCall();
  auto it = kept.find(mivra::CurrentCall());
  if (it == kept.end()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  py::error_already_set error = std::move(it->second);
  kept.erase(it);
  error.restore();
}

// pybind11's one entry for every bound function, and the same with the check on return.
struct Pybind11Entry : py::cpp_function {
  static constexpr auto kDispatcher = &cpp_function::dispatcher;
};

void (*g_on_entry)() = nullptr;

PyObject* DispatchAndRaiseKept(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ModuleEntry entry;
  if (entry.refused()) return nullptr;
  if (g_on_entry != nullptr) g_on_entry();
  // The call's loops keep their threads parked until it returns: the idle time that ends them
  // counts from the return, so calls that follow each other share them.
  const mivra::ReuseScope call_threads;
  PyObject* result = Pybind11Entry::kDispatcher(self, args, kwargs);
  // Records of one-time set-ups, now that the call holds nothing of the module's (a handler
  // may call the module again); the call's error waits meanwhile.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  mivra::EmitLaterRecords();
  PyErr_Restore(type, value, traceback);
  if (!mivra::TakeCallStop()) return result;
  // The host asked the call to stop after its last check: that error, not the result (nor
  // another error the call ended with), reaches the caller.
  Py_XDECREF(result);
  PyErr_Clear();
  RestoreKeptError();
  return nullptr;
}

void GuardFunction(PyObject* function) {
  if (function == nullptr || !PyCFunction_Check(function)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  auto* dispatcher = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(Pybind11Entry::kDispatcher));
  if (def->ml_meth == dispatcher) {
    def->ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&DispatchAndRaiseKept));
  }
}

// A class attribute's function: plain, instance method, static or class method.
void GuardAttribute(py::handle value) {
  if (PyInstanceMethod_Check(value.ptr())) {
    GuardFunction(PyInstanceMethod_GET_FUNCTION(value.ptr()));
  } else if (py::isinstance<py::staticmethod>(value) ||
             PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
    GuardFunction(value.attr("__func__").ptr());
  } else {
    GuardFunction(value.ptr());
  }
}

}  // namespace

void InstallInterruptionProbe() {
  g_main_thread = py::module_::import("threading")
                      .attr("main_thread")()
                      .attr("ident")
                      .cast<unsigned long>();
  mivra::SetInterruptionProbe(&HostProbe);
}

void SetInterruptedError() {
  if (mivra::TakeCallStop()) {
    RestoreKeptError();
    return;
  }
  if (mivra::EveryCallStopped()) {
    SetExitError();
    return;
  }
  if (g_kept_type != nullptr) {
    PyErr_Restore(g_kept_type, g_kept_value, g_kept_traceback);
    g_kept_type = g_kept_value = g_kept_traceback = nullptr;
  } else {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
}

bool KeepStopError(py::error_already_set& e) {
  if (!e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_SystemExit)) return false;
  // A later one replaces an earlier one not yet raised, as with signals.
  KeptByCall().insert_or_assign(mivra::CurrentCall(), std::move(e));
  mivra::RequestCallStop();
  return true;
}

void RaiseKeptErrorsOnReturn(py::module_& m, void (*on_entry)()) {
  g_on_entry = on_entry;
  const std::string name = py::str(m.attr("__name__"));
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    GuardFunction(value.ptr());
    if (!PyType_Check(value.ptr())) continue;
    // The module's own classes (their methods); imported ones are left alone.
    py::object owner = py::getattr(value, "__module__", py::none());
    if (!py::isinstance<py::str>(owner) || std::string(py::str(owner)) != name) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    for (auto attribute : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
      GuardAttribute(attribute.second);
    }
  }
}

}  // namespace pymivra::host

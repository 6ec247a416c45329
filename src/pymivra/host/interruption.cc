#include "pymivra/host/interruption.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>

#include "mivra/util/interruption.h"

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

}  // namespace

void InstallInterruptionProbe() {
  g_main_thread = py::module_::import("threading")
                      .attr("main_thread")()
                      .attr("ident")
                      .cast<unsigned long>();
  mivra::SetInterruptionProbe(&HostProbe);
}

void SetInterruptedError() {
  if (g_kept_type != nullptr) {
    PyErr_Restore(g_kept_type, g_kept_value, g_kept_traceback);
    g_kept_type = g_kept_value = g_kept_traceback = nullptr;
  } else {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
}

}  // namespace pymivra::host

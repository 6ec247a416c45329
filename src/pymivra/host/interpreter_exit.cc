#include "pymivra/host/interpreter_exit.h"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mivra/util/fork_registry.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"

namespace pymivra::host {

namespace py = pybind11;

namespace {

// How long the exit waits for the calls it stopped. A call stops at its next check, within
// about a second, but host code that a call runs (a detector, a classifier, a stream that
// prints) goes on until it returns, and a stream may block for good: the host's daemon
// threads must not keep its process from ending, so the exit goes ahead after this.
constexpr std::chrono::seconds kExitWait{20};
constexpr std::chrono::milliseconds kExitPoll{2};

// Entries into the module (bound functions and regions without the GIL) not yet left, over
// every thread and on this one. Changed only by a thread that holds the GIL.
std::atomic<long> g_inside{0};
thread_local long t_inside = 0;
std::atomic<bool> g_exiting{false};
thread_local bool t_gil_held = false;

void Enter() {
  ++t_inside;
  g_inside.fetch_add(1);
}

void Leave() {
  --t_inside;
  g_inside.fetch_sub(1);
}

// A forked child has only the forking thread: the entries of the others are not in it.
class InsideCountAtFork final : public mivra::ForkAware {
 public:
  InsideCountAtFork() { JoinForkRegistry(); }
  void BeforeFork() override {}
  void AfterForkParent() override {}
  void AfterForkChild() override { g_inside.store(t_inside); }
};

void StopCallsAndWait() {
  g_exiting.store(true);
  mivra::StopEveryCall();
  const long own = t_inside;
  long left_inside;
  Py_BEGIN_ALLOW_THREADS
  // Before any C exit handler: those of the statics that calls made first run before the core's
  // own, registered as the module loaded.
  mivra::KeepParkedThreadsFromNowOn();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while ((left_inside = g_inside.load()) > own && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kExitPoll);
  }
  // Finalizing goes on with calls still inside: from now on their threads park rather than
  // take the GIL, or unwind when the interpreter ends them.
  if (left_inside > own) mivra::EnableParkingOfEndedThreads();
  Py_END_ALLOW_THREADS
  if (left_inside > own) {
    PySys_WriteStderr(
        "mivra: a call on another thread has not stopped %lld s after the interpreter began to "
        "exit; the exit goes on without it\n",
        static_cast<long long>(kExitWait.count()));
  }
}

}  // namespace

void InstallExitHandler() {
  static bool installed = false;  // a start-up that failed and runs again registers once
  if (installed) return;
  new InsideCountAtFork();  // kept for the process
  py::module_::import("atexit").attr("register")(py::cpp_function(&StopCallsAndWait));
  installed = true;
}

WithoutGil::WithoutGil() {
  if (g_exiting.load()) throw mivra::Interrupted();
  py::detail::get_internals();  // as py::gil_scoped_release: set up before any thread needs it
  Enter();
  state_ = PyEval_SaveThread();
}

WithoutGil::~WithoutGil() noexcept(false) {
  ParkIfInterpreterGone();
  PyEval_RestoreThread(state_);
  Leave();
}

void ParkIfInterpreterGone() {
  if (mivra::IsParkingOfEndedThreadsEnabled() && !t_gil_held) mivra::ParkForever();
}

MarkGilHeld::MarkGilHeld(bool held) : before_(t_gil_held) { t_gil_held = held; }

MarkGilHeld::~MarkGilHeld() { t_gil_held = before_; }

ModuleEntry::ModuleEntry() {
  Enter();
  if (!g_exiting.load()) return;
  Leave();
  refused_ = true;
  SetExitError();
}

ModuleEntry::~ModuleEntry() {
  if (!refused_) Leave();
}

void SetExitError() { PyErr_SetString(PyExc_SystemExit, "mivra: the interpreter is exiting"); }

}  // namespace pymivra::host

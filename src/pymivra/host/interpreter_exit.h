// The end of the interpreter while calls run on other threads.
//
// Once the interpreter finalizes, a thread that wants the GIL is ended where it stands
// (pthread_exit: a forced unwind through whatever C++ frames it is in, which aborts the process
// at the first destructor that may not throw), and after it the process's static objects are
// destroyed while the loops' own threads may still run. So the module ends its part first: an
// atexit callback (run after the host's non-daemon threads were joined, before finalizing)
// stops every running call as Ctrl-C stops one, refuses every later call, and waits without
// the GIL until no thread is inside the module. A stopped or refused call raises SystemExit,
// which ends a host thread quietly, as sys.exit() in that thread would.
#pragma once

#include <Python.h>

namespace pymivra::host {

// Registers the atexit callback (start-up calls it once, holding the GIL).
void InstallExitHandler();

// Core work or a wait without the GIL: the bindings' only way to release it. The thread counts
// as inside the module until it holds the GIL again. Once the interpreter exits, entering one
// throws mivra::Interrupted (the call stops); a thread that leaves one after the exit gave up
// waiting for it never takes the GIL back (it waits forever instead: the interpreter would end
// it there).
class WithoutGil {
 public:
  WithoutGil();
  ~WithoutGil() noexcept(false);
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// A thread of the module's own (a loop's) about to take the GIL for host code: when the
// interpreter may be finalizing, it waits forever instead of being ended mid-task.
void ParkIfInterpreterGone();

// Counts the calling thread inside the module for one entry of a bound function; `refused()`
// when the interpreter exits: SystemExit is then set and the function must not run. Needs the
// GIL.
class ModuleEntry {
 public:
  ModuleEntry();
  ~ModuleEntry();
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;

  bool refused() const { return refused_; }

 private:
  bool refused_ = false;
};

// Sets the error of a call stopped because the interpreter exits (SystemExit). Needs the GIL.
void SetExitError();

}  // namespace pymivra::host

// The end of the interpreter while calls run on other threads.
//
// Once the interpreter finalizes, a thread that wants the GIL is ended where it stands
// (pthread_exit: a forced unwind through whatever C++ frames it is in, which aborts the process
// at the first destructor that may not throw), and after it the process's static objects are
// destroyed while the loops' own threads may still run. So the module ends its part first: an
// atexit callback (run after the host's non-daemon threads were joined, before finalizing)
// stops every running call as Ctrl-C stops one, refuses every later call, keeps the parked
// threads of the loops from ending (mivra::KeepParkedThreadsFromNowOn), and waits without the
// GIL until no thread is inside the module. A stopped or refused call raises SystemExit,
// which ends a host thread quietly, as sys.exit() in that thread would.
#pragma once

#include <Python.h>

#include "mivra/util/ended_threads.h"

namespace pymivra::host {

// Registers the atexit callback (start-up calls it once, holding the GIL).
void InstallExitHandler();

// Marks the calling thread as holding the GIL (or not) for the scope, the mark before it back at
// its end: an entry into the module holds it, a region without the GIL does not, host access
// holds it again. ParkIfInterpreterGone reads the mark.
class MarkGilHeld {
 public:
  explicit MarkGilHeld(bool held);
  ~MarkGilHeld();
  MarkGilHeld(const MarkGilHeld&) = delete;
  MarkGilHeld& operator=(const MarkGilHeld&) = delete;

 private:
  bool before_;
};

// Core work or a wait without the GIL: the bindings' only way to release it. The thread counts
// as inside the module until it holds the GIL again. Once the interpreter exits, entering one
// throws mivra::Interrupted (the call stops); a thread that leaves one after the exit gave up
// waiting for it never takes the GIL back (it parks instead: the interpreter would end it
// there). The thread parks too when the interpreter ends it anywhere inside (ended_threads.h).
class WithoutGil {
 public:
  WithoutGil();
  ~WithoutGil() noexcept(false);
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  mivra::ParkWhenEnded park_;
  PyThreadState* state_;
  MarkGilHeld gil_mark_{false};
};

// A thread about to take the GIL: once the exit has gone ahead without the calls it stopped
// (the interpreter may be finalizing), it parks for good instead. A thread that holds the GIL
// goes on: the interpreter cannot finalize before it lets it go.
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
  mivra::ParkWhenEnded park_;
  MarkGilHeld gil_mark_{true};
  bool refused_ = false;
};

// Sets the error of a call stopped because the interpreter exits (SystemExit). Needs the GIL.
void SetExitError();

}  // namespace pymivra::host

// The host side of the core's interruption check (mivra/util/interruption.h): Ctrl-C stops a
// long core call within about a second.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra::host {

// Installs the core's probe (start-up calls it once, holding the GIL). The probe answers on
// the host's main thread only (where the host runs signal handlers), at most every
// kProbeInterval: it takes the GIL and runs the pending signal handlers; when one raises, the
// error is kept and the core is told to stop.
void InstallInterruptionProbe();

// Sets the host error for a caught mivra::Interrupted: the error that stopped the calling
// thread's call (KeepStopError), else SystemExit when the interpreter exits
// (interpreter_exit.h), else the error the signal handler raised (KeyboardInterrupt for
// Ctrl-C), or KeyboardInterrupt when none was kept. Needs the GIL.
void SetInterruptedError();

// For host code that core code reached (the print and log hooks): when `e` is a
// KeyboardInterrupt or SystemExit, keeps it for the call this thread works for, asks that
// call to stop (mivra::RequestCallStop: it raises the error at its next check) and returns
// true; other errors are left to the caller. Needs the GIL.
bool KeepStopError(pybind11::error_already_set& e);

// Makes every function and method of the module raise an error kept for its call when it
// returns, even when no check came after the error: a call never returns success once its
// host raised KeyboardInterrupt or SystemExit. Each entry also counts as a thread inside the
// module, and is refused once the interpreter exits (interpreter_exit.h), and holds a
// mivra::ReuseScope for the whole call. `on_entry`, when given, runs first at every
// entry, before the arguments are even converted (it must be cheap and must not throw).
// Start-up calls it once, after the module's definitions.
void RaiseKeptErrorsOnReturn(pybind11::module_& m, void (*on_entry)() = nullptr);

}  // namespace pymivra::host

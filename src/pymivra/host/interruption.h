// The host side of the core's interruption check (mivra/util/interruption.h): Ctrl-C stops a
// long core call within about a second.
#pragma once

namespace pymivra::host {

// Installs the core's probe (start-up calls it once, holding the GIL). The probe answers on
// the host's main thread only (where the host runs signal handlers), at most every
// kProbeInterval: it takes the GIL and runs the pending signal handlers; when one raises, the
// error is kept and the core is told to stop.
void InstallInterruptionProbe();

// Sets the host error for a caught mivra::Interrupted: the error the signal handler raised
// (KeyboardInterrupt for Ctrl-C), or KeyboardInterrupt when none was kept. Needs the GIL.
void SetInterruptedError();

}  // namespace pymivra::host

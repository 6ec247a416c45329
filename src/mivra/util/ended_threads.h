// Threads that the host ends where they stand while it shuts down.
//
// A thread ended by pthread_exit (the interpreter ends every thread that wants its lock once it
// finalizes) unwinds through every frame it is in: each frame's destructors and catch-all
// handlers run, and a noexcept frame aborts the process. Once the host's exit has gone ahead
// with threads of ours still inside (EnableParkingOfEndedThreads), none of that may run any more: the
// destructors reach into an interpreter that is being torn down. From then on a thread inside a
// ParkWhenEnded scope that is ended parks for good at the very start of its unwinding, before
// any frame is left, and the process ends around it. Before that call an ended thread unwinds
// as it always does.
//
// How: the C library runs the handlers of its older cleanup interface from the unwinder itself,
// ahead of each frame's own clean-up, as soon as the unwinding passes the handler's record. A
// record placed below the thread's whole stack is passed by the first frame. The records sit in
// a low region of the address space, below every thread stack; a thread whose stack lies lower
// still (or the main thread, which the host never ends this way) is left without one.
#pragma once

namespace mivra {

// Held while the calling thread may be ended by the host: by a host thread for each entry into
// the module, by a loop's thread for its whole life. Scopes nest. Cheap after a thread's first.
class ParkWhenEnded {
 public:
  ParkWhenEnded();
  ~ParkWhenEnded();
  ParkWhenEnded(const ParkWhenEnded&) = delete;
  ParkWhenEnded& operator=(const ParkWhenEnded&) = delete;
};

// From now on, a thread ended inside a ParkWhenEnded scope parks for good. For good: a host
// that exits does not come back.
void EnableParkingOfEndedThreads();
// Whether EnableParkingOfEndedThreads has been called.
bool IsParkingOfEndedThreadsEnabled();

// Blocks the calling thread until the process ends.
[[noreturn]] void ParkForever();

}  // namespace mivra

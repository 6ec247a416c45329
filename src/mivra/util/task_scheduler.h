// OpenCV's task scheduler (TBB) in a forked child.
//
// TBB knows nothing of forks. A child inherits its record of the parent's worker threads,
// which the child does not have, and at exit TBB's own exit handler detaches those threads
// through their thread records. The records lie at the top of the vanished threads' stacks,
// which the C library keeps in its cache of free stacks in the child; the first thread of the
// child that ends (any thread: one the host starts, libtorch's own) trims that cache and unmaps
// them. TBB's exit handler then faults on them: the child dies of SIGSEGV after its own code
// has ended. A child whose TBB work runs on a thread of its own never gets there, since that
// work leaves the scheduler running past the exit.
//
// A forked child that enters the module holds one reference to TBB's scheduler for the rest of
// its life, as that work would: its exit handler then leaves the scheduler, and so the parent's
// vanished workers, alone. Nothing else changes: no thread starts, and TBB work in the child
// (OpenCV's parallel calls) runs as before.
#pragma once

namespace mivra {

// Holds TBB's scheduler until the process ends: called once by a forked child's first entry
// into the module (a grandchild takes its own), never by two threads at once. Never throws:
// without memory for the hold, the child is as it would be without the module.
void HoldTaskSchedulerForLife() noexcept;

}  // namespace mivra

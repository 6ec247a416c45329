// Objects whose copy in a forked child must be whole: a mutex that another thread of the
// parent held at the fork would stay locked in the child forever (that thread does not exist
// there), and a condition variable may hold the records of waiters the child does not have.
// This is the process's one fork mechanism: nothing else in the module registers fork
// handlers.
//
// An object joins the registry once it is fully built and leaves it before it is taken apart.
// Around every fork of the process (pthread_atfork), the forking thread
//   - before the fork: takes the registry's mutex, then BeforeFork of every member (each takes its
//     own mutexes, so that no other thread is inside them);
//   - in the parent: AfterForkParent of every member (each lets its mutexes go), then the
//     registry's mutex;
//   - in the child: AfterForkChild of every member (each makes new mutexes and condition
//     variables over the old ones, unlocked, and settles what the vanished threads held), and
//     a new registry mutex.
// Members take their own mutexes only for short sections that call no other member, except
// members of a lower level (below): the handlers can then take them all without a deadlock
// against normal use.
//
// The order: a member of a lower level serves those above it, which may call it while they
// hold their own mutexes (free a tensor into the pass memory under a cache's lock) and from
// their child handlers. So before the fork the levels are taken from the highest down (a
// thread that holds a higher member's mutex and waits for a lower one's gets it), and after it
// they are settled from the lowest up: a member's AfterForkChild finds every level below it
// whole already (the pass memory has put libtorch's default allocator back before any other
// member's child handler runs). Within a level, members are taken in the reverse order of
// joining and settled in the order of joining, as pthread_atfork orders its own handlers.
//
// Before all of that, the forking thread runs the waits registered with WaitFirstInEveryFork:
// a wait for other threads to finish what a child must not inherit half done, where those
// threads may need the gate or members' mutexes themselves (a thread that ends runs its
// thread-local clean-up, which takes them and the libraries' own locks).
//
// Objects made once for the whole process (process_wide.h) are made inside a ConstructionScope.
// The forking thread takes the scopes' gate before anything else, so no fork lands inside such
// a making: a child never finds an object half made, or a static's guard held by a thread it
// does not have (it would wait on it for ever). The registry's handlers are registered when
// the module is loaded.
//
// The rule that follows: a thread that holds a member's mutex (a ForkSafeMutex) must not join
// or leave the registry, nor begin a making. The forking thread holds the gate and the
// registry's mutex while it waits for that mutex, and its holder would wait for them: the
// parent hangs. So an object that joins (a ForkSafeMutex, a KeptValue, anything holding one)
// is made before the lock is taken and dropped after it is let go; a map's erase, a clear, a
// reset or the last shared_ptr of such an object leaves the registry too. Nor may a making
// start a pool's thread: the pool's tasks may begin makings of their own, and wait on the gate
// that the making holds while it waits for them.
//
// Builds with MIVRA_CHECK_FORK_RULE (every build the Makefile makes) check the rule: each thread
// counts the ForkSafeMutexes it holds (their lock and try_lock, and ForkSafeLock; not the fork
// handlers, which take every member's mutex). Checked are JoinForkRegistry, LeaveForkRegistry,
// every request of a process-wide object (MadeOnce: its fast path too, so that a site that may
// make under a lock is found whatever the order of calls; a site that may hold a lock asks
// through MadeOnceUnderLock, which checks only a making that really begins) and the start of a
// pool's thread inside a making. What a breach does is the process's mode:
//   - kThrow (the core's default, so every C++ test, and the host tests and the sanitizer runs,
//     which set MIVRA_FORK_RULE=strict): the step throws ForkRuleBroken, a std::logic_error (a
//     pool does not take it for a refused start). LeaveForkRegistry runs in destructors, where
//     nothing may be thrown: it says the breach on stderr and goes on.
//   - kReport (the extension users run, unless MIVRA_FORK_RULE=strict): every breach is said on
//     stderr and the step goes on, as without the check. A user's call never fails for it:
//     only a fork landing in that moment could hang, and the breach depends on the order of
//     calls, which the user does not choose. Except a pool's thread started inside a making,
//     whose own makings would wait for ever: its start is refused as the system refuses one
//     (the pools then run their tasks in turn).
#pragma once

#include <stdexcept>

#ifndef MIVRA_CHECK_FORK_RULE
#define MIVRA_CHECK_FORK_RULE 0
#endif

namespace mivra {

// Whether this build checks the rule above.
constexpr bool kForkRuleChecked = MIVRA_CHECK_FORK_RULE != 0;

// What the check throws where the rule is broken.
class ForkRuleBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace fork_rule {

// What a breach of the rule does (above).
enum class Mode { kThrow, kReport };

// The mode of the whole process: kThrow until set (the extension sets it as it loads).
void SetMode(Mode mode);
Mode CurrentMode();
// kThrow when the environment holds MIVRA_FORK_RULE=strict, else kReport.
Mode ModeOfEnvironment();

#if MIVRA_CHECK_FORK_RULE
extern thread_local int t_held_mutexes;
// Throws ForkRuleBroken (kThrow), or says the breach on stderr and returns (kReport).
void BreachHeld(const char* what);
#endif

// A ForkSafeMutex taken or let go by the calling thread.
inline void Took() {
#if MIVRA_CHECK_FORK_RULE
  ++t_held_mutexes;
#endif
}
inline void LetGo() {
#if MIVRA_CHECK_FORK_RULE
  --t_held_mutexes;
#endif
}

// A breach, saying that `what` broke the rule, when the calling thread holds a ForkSafeMutex
// (in a checked build): ForkRuleBroken, or a line on stderr (the mode).
inline void CheckNoneHeld([[maybe_unused]] const char* what) {
#if MIVRA_CHECK_FORK_RULE
  if (t_held_mutexes != 0) BreachHeld(what);
#endif
}

// A breach, saying that `what` broke the rule, when the calling thread is inside a making (in
// a checked build). False after a breach said in kReport: the caller must not go on.
bool CheckNoMakingOpen(const char* what);

// The ForkSafeMutexes the calling thread holds (0 in a build without the check).
int HeldMutexes();

}  // namespace fork_rule

// Runs `wait` first in every fork of the process (above), before the gate and every member's
// mutex are taken. It may allocate, lock and make; it must not wait for anything the forking
// thread may hold (the host's own lock among them). For waits registered as the module loads;
// throws std::length_error past the few there is room for.
void WaitFirstInEveryFork(void (*wait)());

// The forks that this process descends from, counted by the registry's own child handler from
// the moment the module was loaded (in this process or an ancestor): a value that differs from
// one noted earlier says that the caller runs in a child forked since. Never throws.
unsigned ForkCount();

// Holds the construction gate for the calling thread; nested scopes share the outermost one.
// Not while the thread holds a ForkSafeMutex (a breach: std::logic_error in kThrow).
class ConstructionScope {
 public:
  ConstructionScope();
  ~ConstructionScope();
  ConstructionScope(const ConstructionScope&) = delete;
  ConstructionScope& operator=(const ConstructionScope&) = delete;
};

enum class ForkLevel {
  kMemory,  // where memory comes from: the pass memory (libtorch's CPU allocator)
  kState,   // every other member
};

class ForkAware {
 public:
  ForkAware(const ForkAware&) = delete;
  ForkAware& operator=(const ForkAware&) = delete;

  // Called by the forking thread, as described above. They must not log, or wait for anything
  // but the member's own mutexes; BeforeFork and AfterForkParent must not allocate either.
  // AfterForkChild may allocate and free (the C library's allocator is whole again in the
  // child by then).
  virtual void BeforeFork() = 0;
  virtual void AfterForkParent() = 0;
  virtual void AfterForkChild() = 0;

 protected:
  ForkAware() = default;
  ~ForkAware() = default;
  // The last step of the derived constructor, and the first of its destructor; never while the
  // calling thread holds a ForkSafeMutex (a breach: Join throws std::logic_error in kThrow,
  // Leave says so on stderr).
  void JoinForkRegistry(ForkLevel level = ForkLevel::kState);
  void LeaveForkRegistry();
};

}  // namespace mivra

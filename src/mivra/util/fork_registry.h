// Objects whose copy in a forked child must be whole: a mutex that another thread of the
// parent held at the fork would stay locked in the child forever (that thread does not exist
// there), and a condition variable may hold the records of waiters the child does not have.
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
// Members take their own mutexes only for short sections that call nothing outside the
// member, and never while holding another member's: the handlers can then take them all
// without a deadlock against normal use.
#pragma once

namespace mivra {

class ForkAware {
 public:
  ForkAware(const ForkAware&) = delete;
  ForkAware& operator=(const ForkAware&) = delete;

  // Called by the forking thread, as described above. They must not allocate, log or wait for
  // anything but the member's own mutexes.
  virtual void BeforeFork() = 0;
  virtual void AfterForkParent() = 0;
  virtual void AfterForkChild() = 0;

 protected:
  ForkAware() = default;
  ~ForkAware() = default;
  // The last step of the derived constructor, and the first of its destructor.
  void JoinForkRegistry();
  void LeaveForkRegistry();
};

}  // namespace mivra

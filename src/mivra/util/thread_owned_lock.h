// A lock that one thread holds at a time, as often over as it likes (re-entrant for its
// owner): what serialises the calls on one host object whose methods may call each other.
//
// Waiters are served in the order they came: each takes a place in the lock's line (a Turn)
// and keeps it while it waits in slices (to answer the host, Ctrl-C, between them); the owner's
// last Release hands the lock to the first in line. A waiter that gives up leaves the line, and
// passes the lock on if it had just been handed it.
//
// Waiting is refused only where it could never end. The module's threads wait for each other
// in two ways: a thread that runs a pool waits for the pool's workers (and for theirs:
// StopFlag's chain names each creator), and a thread in a lock's line waits for the owner and
// for everyone ahead of it. A thread is refused a lock when the owner, or anyone ahead of it in
// line, already waits for that thread along those edges: a worker of the owner's own pools, or
// the thread that would close a cycle between two locks. Its wait throws WaitWouldDeadlock at
// once, naming which of the two it is; a try, which never waits, only finds the lock busy.
// Workers of one pool that want a third lock wait their turn.
//
// Forks (fork_registry.h): a child has only the thread that forked. A lock held at the fork by
// another thread is free in the child, as the host's own locks are; a lock the forking thread
// held stays held by it, to the same depth, and it lets go as it would have in the parent.
// Places in line of the other threads are gone; the forking thread's own stays. What the
// vanished owner was doing under the lock is not finished by anyone: the state it guards must
// be one that a child can use as it finds it (see the users).
#pragma once

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace mivra {

class StopFlag;

// An acquisition whose wait would never end (above).
class WaitWouldDeadlock : public std::runtime_error {
 public:
  enum class Shape {
    kNone,
    kOwnCall,  // the lock's holder (or one ahead in line) runs a pool the caller works for
    kCycle,    // it waits for the caller through another lock
  };
  explicit WaitWouldDeadlock(Shape shape)
      : std::runtime_error(shape == Shape::kCycle
                               ? "lock held by a thread that waits for this one through another lock"
                               : "lock held by a thread whose pool this one works for"),
        shape_(shape) {}
  Shape shape() const { return shape_; }

 private:
  Shape shape_;
};

class ThreadOwnedLock final {
 public:
  ThreadOwnedLock();
  ~ThreadOwnedLock();
  ThreadOwnedLock(const ThreadOwnedLock&) = delete;
  ThreadOwnedLock& operator=(const ThreadOwnedLock&) = delete;

  // A place in line, from construction until the lock is the caller's or the place is given
  // up (destruction). Used by the thread that made it only.
  class Turn {
   public:
    // Takes the lock when it is free or already the calling thread's, or else joins the end of
    // the line. Throws WaitWouldDeadlock (above) instead of joining a line it would never
    // leave.
    explicit Turn(ThreadOwnedLock& lock);
    // Leaves the line unless the lock is the caller's (it then lets go with Release).
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits up to `slice` for the lock; true when it is the caller's.
    bool WaitFor(std::chrono::milliseconds slice);
    bool held() const { return held_; }

   private:
    friend class ThreadOwnedLock;
    friend struct LockGraph;
    Turn(ThreadOwnedLock& lock, bool join_line);

    ThreadOwnedLock& lock_;
    std::thread::id thread_;
    const StopFlag* pool_flag_;  // the pool the waiting thread works for
    Turn* next_ = nullptr;       // in the line
    Turn* previous_ = nullptr;
    bool in_line_ = false;
    bool handed_ = false;  // the owner's Release made it the caller's; not yet seen
    bool held_ = false;    // seen by the caller: it lets go with Release
    std::condition_variable wake_;
  };

  // Takes the lock when it is free or already the calling thread's; never waits, and so never
  // throws WaitWouldDeadlock.
  bool TryAcquire();
  // The same, waiting up to `timeout`; the place in line is given up when it runs out.
  bool AcquireFor(std::chrono::milliseconds timeout);
  // Lets go of one acquisition of the calling thread (the owner).
  void Release();

 private:
  friend struct LockGraph;

  // Under the graph's mutex.
  void ReleaseLocked();
  void Unlink(Turn* turn);

  std::thread::id owner_;
  int depth_ = 0;
  Turn* first_ = nullptr;  // the line
  Turn* last_ = nullptr;
  ThreadOwnedLock* next_lock_ = nullptr;  // every lock of the process
  ThreadOwnedLock* previous_lock_ = nullptr;
};

}  // namespace mivra

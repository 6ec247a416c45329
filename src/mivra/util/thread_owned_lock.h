// A lock that one thread holds at a time, as often over as it likes (re-entrant for its
// owner): what serialises the calls on one host object whose methods may call each other.
// A waiter waits in slices, so that it can answer the host (Ctrl-C) between them.
//
// A thread that works for the call holding the lock (CurrentCall in interruption.h: a worker
// of the owner's pools) can never have it: the owner waits for that worker. Its acquisition
// throws HeldByOwnCall at once instead of waiting forever.
//
// Forks (fork_registry.h): a child has only the thread that forked. A lock held at the fork by
// another thread is free in the child, as the host's own locks are; a lock the forking thread
// held stays held by it, to the same depth, and it lets go as it would have in the parent.
// The internal mutex and condition variable are whole in the child whatever the other threads
// were doing. What the vanished owner was doing under the lock is not finished by anyone: the
// state it guards must be one that a child can use as it finds it (see the users).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mivra/util/fork_registry.h"

namespace mivra {

// An acquisition from a worker of the call that holds the lock.
class HeldByOwnCall : public std::runtime_error {
 public:
  HeldByOwnCall() : std::runtime_error("lock held by the call this thread works for") {}
};

class ThreadOwnedLock final : public ForkAware {
 public:
  ThreadOwnedLock();
  ~ThreadOwnedLock();

  // Takes the lock when it is free or already the calling thread's. Never blocks. Throws
  // HeldByOwnCall (above).
  bool TryAcquire();
  // The same, waiting up to `timeout` for the owner to let go.
  bool AcquireFor(std::chrono::milliseconds timeout);
  // Lets go of one acquisition of the calling thread (the owner).
  void Release();

  void BeforeFork() override;
  void AfterForkParent() override;
  void AfterForkChild() override;

 private:
  bool TakeLocked(std::thread::id me, const void* call);  // under mutex_

  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  const void* owner_call_ = nullptr;  // CurrentCall() of the owner
  int depth_ = 0;
};

}  // namespace mivra

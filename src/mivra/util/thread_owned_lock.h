// A lock that one thread holds at a time, as often over as it likes (re-entrant for its
// owner): what serialises the calls on one host object whose methods may call each other.
// A waiter waits in slices, so that it can answer the host (Ctrl-C) between them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mivra {

class ThreadOwnedLock {
 public:
  // Takes the lock when it is free or already the calling thread's. Never blocks.
  bool TryAcquire();
  // The same, waiting up to `timeout` for the owner to let go.
  bool AcquireFor(std::chrono::milliseconds timeout);
  // Lets go of one acquisition of the calling thread (the owner).
  void Release();

 private:
  bool TakeLocked(std::thread::id me);  // under mutex_

  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace mivra

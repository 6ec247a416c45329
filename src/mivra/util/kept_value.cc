#include "mivra/util/kept_value.h"

#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {

KeptValueMaker::KeptValueMaker() { JoinForkRegistry(); }

KeptValueMaker::~KeptValueMaker() { LeaveForkRegistry(); }

bool KeptValueMaker::MustMake(ForkSafeLock& lock, bool* unkept) {
  const std::thread::id me = std::this_thread::get_id();
  if (maker_ == std::thread::id()) return true;
  *unkept = maker_ == me;
  for (const StopFlag* f = CurrentPoolFlag(); f != nullptr && !*unkept; f = f->enclosing()) {
    *unkept = f->creator() == maker_;
  }
  if (*unkept) return true;
  // A loop thread that waits here leaves its core to the threads that run meanwhile.
  LentCore lent;
  made_.wait_for(lock, kInterruptionPollInterval,
                 [this] { return maker_ == std::thread::id(); });
  lock.unlock();
  try {
    CheckInterruption();
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  return false;
}

// A maker that is gone never ends its making: the child's next asker makes.
void KeptValueMaker::AfterForkChild() {
  if (maker_ != std::this_thread::get_id()) maker_ = std::thread::id();
}

}  // namespace mivra

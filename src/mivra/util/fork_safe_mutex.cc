#include "mivra/util/fork_safe_mutex.h"

#include <new>

namespace mivra {

ForkSafeMutex::ForkSafeMutex(ForkLevel level) { JoinForkRegistry(level); }

ForkSafeMutex::~ForkSafeMutex() { LeaveForkRegistry(); }

void ForkSafeMutex::BeforeFork() { mutex_.lock(); }

void ForkSafeMutex::AfterForkParent() { mutex_.unlock(); }

// The old mutex is held by the forking thread (BeforeFork): it is built over, not destroyed.
void ForkSafeMutex::AfterForkChild() { new (&mutex_) std::mutex(); }

ForkSafeCondition::ForkSafeCondition() { JoinForkRegistry(); }

ForkSafeCondition::~ForkSafeCondition() { LeaveForkRegistry(); }

// Its waiters may be threads the child does not have: built over, not destroyed.
void ForkSafeCondition::AfterForkChild() { new (&condition_) std::condition_variable(); }

}  // namespace mivra

#include "mivra/util/task_scheduler.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include <oneapi/tbb/task_arena.h>

namespace mivra {

namespace {

// The process that took the hold: a child inherits the value and compares it with its own id.
std::atomic<pid_t> g_held_by{0};

}  // namespace

void HoldTaskSchedulerForLife() {
  try {
    // Never destroyed: an initialized arena is a reference to the scheduler, and the scheduler
    // lets its workers go only when the last reference is gone.
    auto* arena = new tbb::task_arena();
    arena->initialize();
    g_held_by.store(getpid(), std::memory_order_release);
  } catch (const std::exception&) {
  }
}

bool TaskSchedulerHeld() { return g_held_by.load(std::memory_order_acquire) == getpid(); }

}  // namespace mivra

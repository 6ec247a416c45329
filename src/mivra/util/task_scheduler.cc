#include "mivra/util/task_scheduler.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include <oneapi/tbb/task_arena.h>

namespace mivra {

namespace {

// The process that took the hold: a child inherits the value and compares it with its own id.
std::atomic<pid_t> g_held_by{0};

// Every hold taken, a grandchild's after its parent's: reachable for good, so that a leak
// checker does not count them as lost.
struct Hold {
  tbb::task_arena arena;
  Hold* taken_before;
};
std::atomic<Hold*> g_holds{nullptr};

}  // namespace

void HoldTaskSchedulerForLife() {
  try {
    // Never destroyed: an initialized arena is a reference to the scheduler, and the scheduler
    // lets its workers go only when the last reference is gone.
    auto* hold = new Hold{tbb::task_arena(), g_holds.load(std::memory_order_acquire)};
    hold->arena.initialize();
    while (!g_holds.compare_exchange_weak(hold->taken_before, hold)) {
    }
    g_held_by.store(getpid(), std::memory_order_release);
  } catch (const std::exception&) {
  }
}

bool TaskSchedulerHeld() { return g_held_by.load(std::memory_order_acquire) == getpid(); }

}  // namespace mivra

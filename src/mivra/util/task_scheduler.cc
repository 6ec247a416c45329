#include "mivra/util/task_scheduler.h"

#include <exception>

#include <oneapi/tbb/task_arena.h>

namespace mivra {

namespace {

// Every hold taken, a grandchild's after the one it inherited: reachable for good from here,
// so that a leak checker does not count them as lost.
struct Hold {
  tbb::task_arena arena;
  Hold* taken_before;
};
Hold* g_holds = nullptr;

}  // namespace

void HoldTaskSchedulerForLife() noexcept {
  try {
    // Never destroyed: an initialized arena is a reference to the scheduler, and the scheduler
    // lets its workers go only when the last reference is gone.
    auto* hold = new Hold{tbb::task_arena(), g_holds};
    g_holds = hold;
    hold->arena.initialize();
  } catch (const std::exception&) {
    // Out of memory, or TBB refused: the child is as it would be without the module.
  }
}

}  // namespace mivra

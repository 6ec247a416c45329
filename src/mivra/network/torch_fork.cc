#include "mivra/network/torch_fork.h"

#include <omp.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "mivra/util/fork_registry.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/task_scheduler.h"

namespace mivra {

namespace {

// Held while a thread sets libtorch up (its own set-up, or a child's settling). A
// ForkSafeMutex: every fork takes it before it forks, so no fork lands inside. Made as the
// module loads, when no other thread of it runs, so that taking it allocates nothing and
// begins no making; never destroyed. What runs under it waits for nothing the forking thread
// holds: libtorch registers its own fork handler (which needs the C library's lock of fork
// handlers, held while they run) at its pool's first use, and a set-up that reaches the pool
// at all runs only once a count was set, which used the pool already.
ForkSafeMutex& SetUpLock() {
  static ForkSafeMutex* const lock = new ForkSafeMutex;
  return *lock;
}
[[maybe_unused]] const bool kSetUpLockAtLoad = (SetUpLock(), true);

// Set once libtorch work ran here (its OpenMP threads may have started).
std::atomic<bool> g_torch_work_ran{false};
// In a child forked after that: the fork count of that child (never 0 there), else 0.
std::atomic<unsigned> g_one_thread_since{0};
// The last such fork whose setting this thread applied.
thread_local unsigned t_one_thread_applied = 0;
// The fork count that the last settling was for (0: the process the module loaded in).
std::atomic<unsigned> g_settled_forks{0};
// libtorch's own set-up of this thread has run (SetUpThisThread).
thread_local bool t_set_up = false;

// Runs `step`; a failure is left to libtorch's own set-up, which meets it again at the thread's
// first libtorch work and reports it there.
template <typename Step>
void Try(Step step) noexcept {
  try {
    step();
  } catch (const std::exception&) {
  }
}

// At the first entry in a forked child, before any loop of the module starts (module header).
// The first thread in settles; threads entering meanwhile wait for it.
void SettleForkedChild(unsigned forks) noexcept {
  Try([forks] {
    std::lock_guard<ForkSafeMutex> lock(SetUpLock());
    if (g_settled_forks.load(std::memory_order_acquire) == forks) return;
    // What the parent had done at the fork: no thread of the child has entered before this.
    if (g_torch_work_ran.load(std::memory_order_relaxed)) {
      g_one_thread_since.store(forks, std::memory_order_relaxed);
    }
    // This thread's own set-up first, as libtorch would run it; then the inherited pool rebuilt
    // here even where that set-up ran in the parent already, the thread's count kept.
    Try([] { at::get_num_threads(); });
    const int own = omp_get_max_threads();
    Try([] { at::init_num_threads(); });
    omp_set_num_threads(own);
    HoldTaskSchedulerForLife();
    t_set_up = true;
    g_settled_forks.store(forks, std::memory_order_release);
  });
}

// libtorch's lazy set-up of this thread, run now under the lock (asking the count runs it).
void SetUpThisThread() noexcept {
  Try([] {
    std::lock_guard<ForkSafeMutex> lock(SetUpLock());
    at::get_num_threads();
  });
  t_set_up = true;
}

}  // namespace

void EnterTorchWork() noexcept {
  const unsigned forks = ForkCount();
  if (forks != g_settled_forks.load(std::memory_order_acquire)) SettleForkedChild(forks);
  if (!t_set_up) SetUpThisThread();
  if (!g_torch_work_ran.load(std::memory_order_relaxed)) {
    g_torch_work_ran.store(true, std::memory_order_relaxed);
  }
  const unsigned since = g_one_thread_since.load(std::memory_order_relaxed);
  if (since != 0 && t_one_thread_applied != since) {
    // The thread's own count, set after libtorch's set-up of it (above), not over ours later.
    omp_set_num_threads(1);
    t_one_thread_applied = since;
  }
}

bool TorchOnOneThread() { return g_one_thread_since.load(std::memory_order_relaxed) != 0; }

OpsThreads::OpsThreads(int threads) {
  EnterTorchWork();
  saved_ = omp_get_max_threads();
  omp_set_num_threads(TorchOnOneThread() ? 1 : std::max(1, threads));
}

OpsThreads::~OpsThreads() { omp_set_num_threads(saved_); }

}  // namespace mivra

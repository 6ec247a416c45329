// A pool for the per-frame passes: every worker thread is started before the first task is
// handed out (so a pool that cannot start fails before any task has run), tasks are taken in
// order, and the calling thread handles each finished task in completion order.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

#include "mivra/util/thread_pool.h"

namespace mivra {

// A worker thread could not be started (for whatever reason, see ThreadStartRefused); no task
// has run. Its text is the host's own for a failed thread start.
class ThreadStartError : public ThreadStartRefused {
 public:
  explicit ThreadStartError(std::error_code code) : ThreadStartRefused(code) {}
  const char* what() const noexcept override { return "can't start new thread"; }
};

// Runs task(i) for i in [0, n_tasks) on up to min(n_threads, n_tasks) threads (at least one;
// fewer while the process's cores are taken by other loops, see CoreShare in pooled_thread.h).
// on_done(i, error) runs on the calling thread once task i has finished, in completion
// order; `error` holds what the task threw (null on success). `poll` runs on the calling
// thread while it waits, at least every 20 ms.
// If on_done or poll throws, no further task starts, the pool's stop flag is set (tasks and
// the pools inside them see it at their interruption checks), the running tasks finish,
// every thread is joined and the exception propagates. Throws ThreadStartError (after joining
// the threads already started) when a thread cannot be started. What a task throws reaches
// on_done as RunPoolTask (pool_policy.h) passes it on.
void RunOnTaskPool(size_t n_tasks, size_t n_threads, const std::function<void(size_t)>& task,
                   const std::function<void(size_t, std::exception_ptr)>& on_done,
                   const std::function<void()>& poll);

}  // namespace mivra

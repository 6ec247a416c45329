// What both pools (thread_pool.h, task_pool.h) do alike: how a thread start that fails is
// reported, and what leaves a task.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <vector>

#include "mivra/util/fork_registry.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {

// The code a failed thread start reports for `error`: the system's own, ENOMEM for a failed
// allocation, EAGAIN for anything else.
std::error_code RefusalCode(const std::exception_ptr& error);

// Starts one more thread running a copy of `job` into `threads`; false when it cannot be
// started, for whatever reason (the system's refusal, a failed allocation, the copy of `job`
// included), with RefusalCode in `refusal`. `job` has then not run. A start that breaks the
// fork registry's rule (inside a making) is no refusal: its ForkRuleBroken propagates (where
// the breach is only reported, the start is refused).
template <typename Job>
bool StartPoolThread(std::vector<PooledThread>& threads, const Job& job,
                     std::error_code* refusal) {
  try {
    threads.emplace_back(std::function<void()>(job));
    return true;
  } catch (const ForkRuleBroken&) {
    throw;
  } catch (...) {
    *refusal = RefusalCode(std::current_exception());
    return false;
  }
}

// Runs task(i) and returns what it threw (null when nothing). A ThreadStartRefused of a loop
// inside the task leaves it as InnerThreadStartRefused: the pool that runs the task started
// its own threads, and its caller must not take the task's failure for its own refusal.
// When the thread is being ended mid-task (a forced unwind), `ended` is called first and the
// unwind goes on: the task never completed.
std::exception_ptr RunPoolTask(const std::function<void(size_t)>& task, size_t i,
                               const std::function<void()>& ended);

// task(i) on the calling thread, with the same translation; what it throws propagates.
void RunTaskHere(const std::function<void(size_t)>& task, size_t i);

// Whether `error` holds an Interrupted.
bool IsInterruption(const std::exception_ptr& error);

}  // namespace mivra

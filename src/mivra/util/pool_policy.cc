/*
 * Sorts stored exceptions by rethrowing them and letting the first matching catch clause decide,
 * and runs tasks so that RunPoolTask, which goes through RunTaskHere, translates an inner refusal
 * just as a direct call does.
 */
#include "mivra/util/pool_policy.h"

#include <cxxabi.h>

#include <new>
#include <utility>

#include "mivra/util/interruption.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

std::error_code RefusalCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
}

void RunTaskHere(const std::function<void(size_t)>& task, size_t i) {
  try {
    task(i);
  } catch (const ThreadStartRefused& e) {
    throw InnerThreadStartRefused(e.code());
  }
}

std::exception_ptr RunPoolTask(const std::function<void(size_t)>& task, size_t i,
                               const std::function<void()>& ended) {
  try {
    RunTaskHere(task, i);
    return nullptr;
  } catch (abi::__forced_unwind&) {
    ended();
    // Must be rethrown: the runtime aborts the process when a forced unwind is swallowed, so this
    // clause stands before the catch-all.
    throw;
  } catch (...) {
    return std::current_exception();
  }
}

bool IsInterruption(const std::exception_ptr& error) {
  try {
    // Needs a non-null `error`, so RunPoolTask's null result has to be ruled out first.
    std::rethrow_exception(error);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mivra

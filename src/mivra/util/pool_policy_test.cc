// What both pools do alike: a loop inside a task that is refused its threads is the task's
// failure, never the enclosing loop's own refusal, and a thread start that fails in any way
// leaves no thread waiting.
#include "mivra/util/pool_policy.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivra/testing/failing_allocation.h"
#include "mivra/testing/failing_thread_start.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/task_pool.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

// Every pass and loop here starts threads of its own, so that each start can be refused: the
// threads a loop leaves parked end as its last scope closes.
[[maybe_unused]] const bool kEndAtTheLastScope =
    (SetParkedThreadIdleTime(std::chrono::milliseconds(0)), true);

using Task = std::function<void(size_t)>;
using Loop = std::function<void(size_t n_tasks, const Task& task)>;

// Each way to run tasks, by name: both loops, sequential and parallel, and the task pool with
// an on_done that passes each task's error on, as its callers do.
std::vector<std::pair<std::string, Loop>> Loops() {
  return {
      {"ParallelFor, 1 worker", [](size_t n, const Task& t) { ParallelFor(n, 1, t); }},
      {"ParallelFor, 2 workers", [](size_t n, const Task& t) { ParallelFor(n, 2, t); }},
      {"ParallelForOrInTurn, 1 worker",
       [](size_t n, const Task& t) { ParallelForOrInTurn(n, 1, t); }},
      {"ParallelForOrInTurn, 2 workers",
       [](size_t n, const Task& t) { ParallelForOrInTurn(n, 2, t); }},
      {"RunOnTaskPool, 2 threads",
       [](size_t n, const Task& t) {
         RunOnTaskPool(
             n, 2, t,
             [](size_t, std::exception_ptr error) {
               if (error) std::rethrow_exception(error);
             },
             [] {});
       }},
  };
}

// A loop whose tasks each run a loop of their own that cannot start a thread: no task runs
// twice, even under a caller that runs the tasks itself when the loop says it started none
// (ThreadStartRefused), and what leaves the loop is the task's failure.
TEST(PoolPolicy, AnInnerLoopsRefusalIsTheTasksFailure) {
  OverrideAvailableCores(64);  // every loop tries all its threads, on any machine
  for (const auto& [name, loop] : Loops()) {
    std::vector<std::atomic<int>> runs(2);
    std::atomic<int> inside{0};
    const Task task = [&](size_t i) {
      ++runs[i];
      // Both tasks of a parallel loop are running (neither thread can be taken by the
      // inner loop), then no thread starts any more.
      ++inside;
      if (name.find("1 worker") == std::string::npos) {
        while (inside < 2) std::this_thread::yield();
      }
      FailThreadCreation(1);
      ParallelFor(2, 2, [](size_t) {});
    };
    std::string failure = "none";
    try {
      try {
        loop(2, task);
      } catch (const ThreadStartRefused&) {
        for (size_t i = 0; i < 2; ++i) {
          try {
            task(i);
          } catch (...) {
          }
        }
        throw;
      }
    } catch (const InnerThreadStartRefused& e) {
      failure = e.code().value() == EAGAIN ? "inner refusal" : "inner refusal, other code";
    } catch (const ThreadStartRefused&) {
      failure = "the loop's own refusal";
    } catch (...) {
      failure = "another error";
    }
    FailThreadCreation(0);
    EXPECT_EQ(failure, "inner refusal") << name;
    // Run in turn, the loop stops at the first failure.
    EXPECT_EQ(runs[0], 1) << name;
    EXPECT_LE(runs[1], 1) << name;
  }
  OverrideAvailableCores(0);
}

// Every allocation of the calling thread from the nth on fails (a start's own records, its
// job's copy, the loop's bookkeeping): each loop returns, by a ThreadStartRefused before any
// task ran or by the failure itself, and when it returns normally every task ran once. Run
// in a child, so that a loop that would wait for ever fails this test instead of the run.
TEST(PoolPolicy, AFailedAllocationWhileStartingLeavesNoThreadWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, loop] : Loops()) {
    EXPECT_EXIT(
        {
          alarm(120);
          OverrideAvailableCores(64);
          int code = 0;
          for (long nth = 0; nth < 40; ++nth) {
            std::vector<std::atomic<int>> runs(4);
            bool refused = false;
            bool returned = false;
            try {
              FailAllocationsAfter(nth);
              loop(4, [&](size_t i) { ++runs[i]; });
              FailAllocationsAfter(-1);
              returned = true;
            } catch (const ThreadStartRefused&) {
              FailAllocationsAfter(-1);
              refused = true;
            } catch (...) {
              FailAllocationsAfter(-1);
            }
            for (auto& r : runs) {
              if (r > 1 || (refused && r != 0) || (returned && r != 1)) code = 5;
            }
          }
          std::exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

}  // namespace
}  // namespace mivra

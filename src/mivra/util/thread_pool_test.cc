#include "mivra/util/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivra/testing/failing_thread_start.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceWhateverTheWorkers) {
  struct Case {
    size_t tasks, workers;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{5, 0}, Case{5, 2}, Case{3, 8},
                        Case{64, 4}}) {
    std::vector<std::atomic<int>> runs(c.tasks);
    std::vector<size_t> results(c.tasks, 0);
    ParallelFor(c.tasks, c.workers, [&](size_t i) {
      ++runs[i];
      results[i] = i * i;
    });
    for (size_t i = 0; i < c.tasks; ++i) {
      EXPECT_EQ(runs[i], 1) << c.tasks << " tasks, " << c.workers << " workers, task " << i;
      EXPECT_EQ(results[i], i * i);
    }
  }
}

TEST(ParallelFor, SequentialRunIsInTaskOrderOnTheCallingThread) {
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  ParallelFor(4, 1, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ParallelFor, TaskErrorIsRethrownAfterTheOtherTasksRan) {
  std::atomic<int> ran{0};
  try {
    ParallelFor(20, 4, [&](size_t i) {
      ++ran;
      if (i == 7) throw std::out_of_range("task 7");
    });
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "task 7");
  }
  EXPECT_EQ(ran, 20);
}

// Threads refused from the nth start on (the first, a middle one, the last of the four tried,
// and one past them): every task runs exactly once, or, when not one thread started, none has
// run and ThreadStartRefused says so; ParallelForOrInTurn then runs each task once itself. Run
// in a child process, so that std::terminate fails this test instead of the run.
TEST(ParallelFor, ThreadsThatCannotStartCostParallelismOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool in_turn : {false, true}) {
    for (int nth : {1, 2, 3, 4, 5}) {
      EXPECT_EXIT(
          {
            std::vector<std::atomic<int>> runs(12);
            OverrideAvailableCores(64);  // four threads wanted, four tried, on any machine
            FailThreadCreation(nth);
            const auto task = [&](size_t i) {
              // Busy until the failing start was tried: a thread that had finished
              // everything would be parked and taken instead of a new one.
              while (nth <= 4 && failing_thread_start::created < nth) std::this_thread::yield();
              ++runs[i];
            };
            int code = 0;
            try {
              if (in_turn) {
                ParallelForOrInTurn(12, 4, task);
              } else {
                ParallelFor(12, 4, task);
              }
              if (nth == 1 && !in_turn) code = 4;  // not one thread, and no error
            } catch (const ThreadStartRefused& e) {
              if (in_turn || nth != 1 || e.code().value() != EAGAIN) code = 5;
              for (auto& r : runs) code = r == 0 ? code : 6;  // nothing ran
              for (auto& r : runs) r = 1;
            }
            for (auto& r : runs) code = r == 1 ? code : 7;  // each task exactly once
            FailThreadCreation(0);
            // The pool is usable again once threads can start.
            std::atomic<int> ran{0};
            ParallelFor(12, 4, [&](size_t) { ++ran; });
            std::exit(ran == 12 ? code : 3);
          },
          ::testing::ExitedWithCode(0), "")
          << (in_turn ? "in turn" : "parallel") << ", failing creation number " << nth;
    }
  }
}

// A task's own system_error is the task's failure, not a refused thread: the in-turn fallback
// does not run the tasks a second time.
TEST(ParallelForOrInTurn, TaskErrorIsNotATaskThreadRefusal) {
  std::vector<std::atomic<int>> runs(8);
  EXPECT_THROW(ParallelForOrInTurn(8, 4,
                                   [&](size_t i) {
                                     ++runs[i];
                                     if (i == 3) {
                                       throw std::system_error(
                                           std::make_error_code(std::errc::resource_unavailable_try_again));
                                     }
                                   }),
               std::system_error);
  for (auto& r : runs) EXPECT_EQ(r, 1);
}

}  // namespace
}  // namespace mivra

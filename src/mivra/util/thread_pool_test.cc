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

// A thread that cannot start: the started ones are joined and the failure is an exception
// (run in a child process, so that std::terminate fails this test instead of the run).
TEST(ParallelFor, FailedThreadStartJoinsWhatStartedAndThrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int nth : {1, 2, 3}) {
    EXPECT_EXIT(
        {
          std::mutex m;
          std::vector<size_t> done;
          OverrideAvailableCores(64);  // four threads wanted, four tried, on any machine
          FailThreadCreation(nth);
          int code = 1;
          try {
            ParallelFor(12, 4, [&](size_t i) {
              // Busy until the failing start was tried: a thread that had finished
              // everything would be parked and taken instead of a new one.
              while (failing_thread_start::created < nth) std::this_thread::yield();
              std::lock_guard<std::mutex> lock(m);
              done.push_back(i);
            });
          } catch (const std::system_error& e) {
            code = e.code().value() == EAGAIN ? 0 : 2;
          }
          FailThreadCreation(0);
          // The pool is usable again once threads can start.
          std::atomic<int> ran{0};
          ParallelFor(12, 4, [&](size_t) { ++ran; });
          std::exit(ran == 12 ? code : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "failing creation number " << nth;
  }
}

}  // namespace
}  // namespace mivra

#include "mivra/util/interruption.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "mivra/testing/stop_request.h"
#include "mivra/util/batch_semaphore.h"
#include "mivra/util/task_pool.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

class InterruptionTest : public ::testing::Test {
 protected:
  StopRequestProbe probe_;
};

// Counts tasks that started and that finished: a joined pool has no task still running.
struct TaskLog {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

TEST_F(InterruptionTest, NoRequestNoProbeNoThrow) {
  EXPECT_NO_THROW(CheckInterruption());
  SetInterruptionProbe(nullptr);
  StopRequestProbe::Request(true);
  EXPECT_NO_THROW(CheckInterruption());
}

// Inside a one-time set-up or a locked section the probe (host code) is not asked, on the
// thread itself nor while it waits for a pool; the request is seen at the first check after.
TEST_F(InterruptionTest, TheProbeIsNotAskedWhereNoHostCodeMayRun) {
  StopRequestProbe::Request(true);
  {
    NoHostCode barred;
    EXPECT_NO_THROW(CheckInterruption());
    EXPECT_NO_THROW(ParallelFor(8, 4, [](size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }));
  }
  EXPECT_THROW(CheckInterruption(), Interrupted);
  StopRequestProbe::Request(false);
}

// Sequential (one worker) and threaded loops: the request raised by task 5 stops the loop
// before its later tasks start, every started task has finished when Interrupted arrives.
TEST_F(InterruptionTest, LoopStopsHandingOutTasksAndJoins) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(workers);
    StopRequestProbe::Request(false);
    TaskLog log;
    const size_t n_tasks = 2000;
    EXPECT_THROW(ParallelFor(n_tasks, workers,
                             [&](size_t i) {
                               ++log.started;
                               if (i == 5) StopRequestProbe::Request(true);
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               ++log.finished;
                             }),
                 Interrupted);
    EXPECT_LT(log.started.load(), static_cast<int>(n_tasks));
    EXPECT_EQ(log.started.load(), log.finished.load());
  }
}

// A task of a stopped pool sees the stop at its own check, and so does a pool nested in it.
TEST_F(InterruptionTest, StopReachesTasksAndNestedPools) {
  TaskLog outer_log, inner_log;
  std::atomic<int> stopped_inside{0};
  EXPECT_THROW(ParallelFor(4, 4,
                           [&](size_t outer) {
                             ++outer_log.started;
                             try {
                               ParallelFor(1000, 2, [&](size_t i) {
                                 ++inner_log.started;
                                 if (outer == 0 && i == 0) StopRequestProbe::Request(true);
                                 for (int step = 0; step < 1000; ++step) {
                                   CheckInterruption();
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                                 ++inner_log.finished;
                               });
                             } catch (const Interrupted&) {
                               ++stopped_inside;
                               throw;
                             }
                             ++outer_log.finished;
                           }),
               Interrupted);
  // Every outer task that started ended in its inner pool's Interrupted.
  EXPECT_GE(outer_log.started.load(), 1);
  EXPECT_EQ(stopped_inside.load(), outer_log.started.load());
  EXPECT_EQ(outer_log.finished.load(), 0);
  EXPECT_LT(inner_log.started.load(), 4000);
  // Every inner task stopped at a check instead of running its 1000 steps to the end.
  EXPECT_EQ(inner_log.finished.load(), 0);
}

// A wait for a semaphore permit ends at a stop request, with no permit taken.
TEST_F(InterruptionTest, SemaphoreWaitStops) {
  BatchSemaphore semaphore(0);
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    StopRequestProbe::Request(true);
  });
  EXPECT_THROW(semaphore.Acquire(), Interrupted);
  requester.join();
  EXPECT_THROW(semaphore.AcquireFor(1e9), Interrupted);
  semaphore.Release(1);
  EXPECT_EQ(semaphore.Available(), 1);
}

// A stop asked from inside a call (a print hook on one of its workers) stops that call on
// every thread, reaches the thread that runs it once, and leaves a call of another thread
// running to its end.
TEST_F(InterruptionTest, CallStopStopsItsOwnCallOnly) {
  std::atomic<bool> other_started{false};
  std::atomic<int> other_ran{0};
  std::atomic<bool> other_stopped{true};
  std::thread other([&] {
    try {
      ParallelFor(200, 2, [&](size_t) {
        other_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++other_ran;
      });
      other_stopped = false;
    } catch (const Interrupted&) {
    }
  });
  while (!other_started) std::this_thread::yield();
  const void* call = CurrentCall();
  std::atomic<bool> same_call{true};
  TaskLog log;
  EXPECT_THROW(ParallelFor(2000, 4,
                           [&](size_t i) {
                             ++log.started;
                             if (CurrentCall() != call) same_call = false;
                             if (i == 5) RequestCallStop();
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             ++log.finished;
                           }),
               Interrupted);
  EXPECT_TRUE(same_call);
  EXPECT_LT(log.started.load(), 2000);
  EXPECT_EQ(log.started.load(), log.finished.load());
  EXPECT_TRUE(TakeCallStop());
  EXPECT_FALSE(TakeCallStop());
  EXPECT_NO_THROW(CheckInterruption());
  other.join();
  EXPECT_FALSE(other_stopped);
  EXPECT_EQ(other_ran.load(), 200);
}

// Plain task errors keep their meaning: the first one is rethrown, the loop goes on.
TEST_F(InterruptionTest, OrdinaryErrorsDoNotStopTheLoop) {
  std::atomic<int> ran{0};
  EXPECT_THROW(ParallelFor(50, 4,
                           [&](size_t i) {
                             ++ran;
                             if (i == 0) throw std::runtime_error("task failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
}

// A pool thread ended in the middle of its task (pthread_exit: the interpreter ends a thread
// that wants the GIL while it finalizes) lets the unwind through, and the loop does not wait
// for it: it reports a stop, since that task never completed. Later loops run whole.
TEST_F(InterruptionTest, ThreadEndedMidTaskStopsItsLoop) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour sanitizer of that build flags the C++ runtime's own way of catching
  // a thread's forced unwind (its exception object has no address); the plain and the thread
  // sanitizer builds run this test.
  GTEST_SKIP() << "forced unwinds are caught through a null reference";
#endif
  const auto ended_on_task_1 = [](size_t i) {
    if (i == 1) pthread_exit(nullptr);
  };
  EXPECT_THROW(ParallelFor(4, 2, ended_on_task_1), Interrupted);
  std::exception_ptr reported;
  RunOnTaskPool(
      4, 2, ended_on_task_1,
      [&](size_t i, std::exception_ptr error) {
        if (i == 1) reported = error;
      },
      [] {});
  EXPECT_THROW(std::rethrow_exception(reported), Interrupted);
  std::atomic<int> ran{0};
  ParallelFor(8, 4, [&](size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace mivra

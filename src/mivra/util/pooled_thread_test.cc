#include "mivra/util/pooled_thread.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "mivra/util/batch_semaphore.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

size_t ProcessThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Nested loops, as a pass runs them: the inner loops of every frame take the threads that
// earlier inner loops left, each with its thread-local state, and once the outer loop has
// returned no thread of theirs is left.
TEST(PooledThread, NestedLoopsReuseThreadsAndEndThemAtTheLastScope) {
  ParallelFor(2, 2, [](size_t) {});  // runtime threads (a sanitizer's) start with the first
  const size_t before = ProcessThreads();
  std::atomic<int> fresh{0};
  std::atomic<int> runs{0};
  ParallelFor(4, 4, [&](size_t) {
    for (int round = 0; round < 20; ++round) {
      ParallelFor(8, 4, [&](size_t) {
        thread_local bool seen = false;
        if (!seen) {
          seen = true;
          ++fresh;
        }
        ++runs;
      });
    }
  });
  EXPECT_EQ(runs, 4 * 20 * 8);
  // Four outer threads, and at most four inner threads each at a time (a new thread per
  // inner loop would be 320).
  EXPECT_LE(fresh, 4 + 4 * 4);
  EXPECT_EQ(ParkedThreadCount(), 0u);
  EXPECT_EQ(ProcessThreads(), before);
}

// On two cores, nested loops run about two tasks at a time however many threads they ask for
// (sixteen without the share): a loop thread waiting on its inner loop lends its core to it.
// The count is a throttle, not a lock: between an inner thread giving its core back and the
// waiting thread taking its own back another loop may claim one, so for a moment there can be
// one or two more. Every task still runs once.
TEST(CoreShare, NestedLoopsStayWithinTheCores) {
  OverrideAvailableCores(2);
  std::atomic<int> running{0}, most{0}, runs{0};
  for (int round = 0; round < 3; ++round) {
    ParallelFor(4, 4, [&](size_t) {
      ParallelFor(8, 8, [&](size_t) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++runs;
      });
    });
  }
  EXPECT_EQ(runs, 3 * 4 * 8);
  EXPECT_LE(most, 4);
  // With the cores given back a loop gets every thread it asks for.
  OverrideAvailableCores(3);
  std::atomic<int> together{0};
  std::atomic<bool> all_in{false};
  ParallelFor(3, 3, [&](size_t) {
    ++together;
    for (int i = 0; i < 2000 && together < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (together == 3) all_in = true;
  });
  OverrideAvailableCores(0);
  EXPECT_TRUE(all_in);
}

// A loop thread blocked on a semaphore lends its core: the permit holder's inner loop gets it.
TEST(CoreShare, WaitOnASemaphoreLendsTheCore) {
  OverrideAvailableCores(2);
  BatchSemaphore permits(1);
  std::atomic<bool> holding{false}, waiting{false};
  std::atomic<int> running{0}, most{0};
  ParallelFor(2, 2, [&](size_t i) {
    if (i == 1) {
      while (!holding) std::this_thread::yield();
      waiting = true;
      BatchSemaphore::Guard slot(permits);
      return;
    }
    BatchSemaphore::Guard slot(permits);
    holding = true;
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other one blocks
    ParallelFor(8, 8, [&](size_t) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
    });
  });
  OverrideAvailableCores(0);
  EXPECT_EQ(most, 2);
}

// A child forked while threads are parked has none of them: its loops start their own.
TEST(PooledThread, ForkedChildStartsThreadsOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
  ReuseScope keep;
  std::atomic<int> runs{0};
  ParallelFor(4, 4, [&](size_t) { ++runs; });
  ASSERT_GT(ParkedThreadCount(), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child with SIGALRM
    std::atomic<int> child_runs{0};
    ParallelFor(16, 4, [&](size_t) { ++child_runs; });
    _exit(child_runs == 16 && ParkedThreadCount() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace mivra

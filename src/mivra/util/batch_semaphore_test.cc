#include "mivra/util/batch_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mivra/testing/child_process.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

TEST(BatchSemaphore, TwoPermitsThenWaits) {
  BatchSemaphore s(2);
  s.Acquire();
  EXPECT_TRUE(s.TryAcquire());  // the second permit is there at once
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_FALSE(s.AcquireFor(0.01));
  EXPECT_FALSE(s.AcquireFor(-1));

  std::atomic<bool> got{false};
  std::thread third([&] {
    s.Acquire();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);  // still waiting while both permits are held
  s.Release();
  third.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(s.Available(), 0);
}

TEST(BatchSemaphore, ReleaseOfSeveralAndOverRelease) {
  BatchSemaphore s(0);
  std::thread a([&] { s.Acquire(); }), b([&] { s.Acquire(); });
  s.Release(3);  // wakes both waiters, one permit left
  a.join();
  b.join();
  EXPECT_EQ(s.Available(), 1);
  s.Release(5);  // more than was ever acquired: the count rises, as the host's does
  EXPECT_EQ(s.Available(), 6);
  EXPECT_THROW(s.Release(0), ValueError);
  EXPECT_THROW(s.Release(-2), ValueError);
  EXPECT_THROW(s.Release(std::numeric_limits<int64_t>::max()), OverflowError);
  EXPECT_EQ(s.Available(), 6);
  EXPECT_THROW(BatchSemaphore(-1), ValueError);
}

TEST(BatchSemaphore, GuardReleasesOnException) {
  BatchSemaphore s(1);
  EXPECT_THROW(
      {
        BatchSemaphore::Guard g(s);
        EXPECT_EQ(s.Available(), 0);
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_EQ(s.Available(), 1);
}

TEST(BatchSemaphore, ProcessWideHasTwoPermits) {
  BatchSemaphore& s = ProcessBatchSemaphore();
  EXPECT_EQ(&s, &ProcessBatchSemaphore());
  EXPECT_EQ(s.Available(), 2);
}

// A child has only the thread that forked: the permits that guards of other threads held at the
// fork come back there (their releases never run in the child), while a permit taken by a plain
// acquire stays taken, as in the host's semaphore, and the forking thread's own guard stays
// held until it ends. Threads that take and return guards all the time meanwhile leave the
// child a semaphore that works.
TEST(BatchSemaphore, AForkedChildGetsBackThePermitsOfOtherThreadsGuards) {
  BatchSemaphore s(5);
  std::atomic<bool> holding{false}, stop{false};
  std::thread holder([&] {
    BatchSemaphore::Guard guard(s);
    s.Acquire();
    holding = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.Release(1);
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      while (!stop) BatchSemaphore::Guard guard(s);
    });
  }
  while (!holding) std::this_thread::yield();
  std::optional<BatchSemaphore::Guard> mine(std::in_place, s);

  EXPECT_EQ(OutcomeOfForks(20, [&] {
              int failed = 0;
              // 5 less the plain acquire and this thread's guard
              if (s.Available() != 3) failed |= 1;
              mine.reset();
              if (s.Available() != 4) failed |= 2;
              {
                BatchSemaphore::Guard again(s);
                if (s.Available() != 3) failed |= 4;
              }
              if (!s.AcquireFor(0.1) || s.Available() != 3) failed |= 8;
              return failed;
            }),
            "exit 0");
  stop = true;
  holder.join();
  for (auto& th : churn) th.join();
  EXPECT_EQ(s.Available(), 4);  // the parent's own guard is still held
  mine.reset();
  EXPECT_EQ(s.Available(), 5);
}

}  // namespace
}  // namespace mivra

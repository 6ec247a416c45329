#include "mivra/util/batch_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace mivra

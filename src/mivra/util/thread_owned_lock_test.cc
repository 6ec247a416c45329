#include "mivra/util/thread_owned_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mivra {
namespace {

// The owner takes it again (a method calling another of the same object); another thread
// waits until every acquisition is let go.
TEST(ThreadOwnedLock, ReentrantForItsOwnerExclusiveForOthers) {
  ThreadOwnedLock lock;
  ASSERT_TRUE(lock.TryAcquire());
  ASSERT_TRUE(lock.TryAcquire());
  std::atomic<bool> other_got{false};
  std::thread other([&] {
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.AcquireFor(std::chrono::milliseconds(5)));
    while (!lock.AcquireFor(std::chrono::milliseconds(5))) {
    }
    other_got = true;
    lock.Release();
  });
  lock.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(other_got);  // still held once
  lock.Release();
  other.join();
  EXPECT_TRUE(other_got);
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

// Threads that take it in turns never overlap, and the plain counter they share stays whole.
TEST(ThreadOwnedLock, ThreadsTakeItInTurns) {
  ThreadOwnedLock lock;
  std::atomic<int> inside{0};
  int shared = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        while (!lock.AcquireFor(std::chrono::milliseconds(20))) {
        }
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++shared;
        if (i % 2 == 0) {  // a nested acquisition inside the turn
          EXPECT_TRUE(lock.TryAcquire());
          lock.Release();
        }
        inside.fetch_sub(1);
        lock.Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(shared, 8000);
}

}  // namespace
}  // namespace mivra

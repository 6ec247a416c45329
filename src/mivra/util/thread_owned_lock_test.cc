#include "mivra/util/thread_owned_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mivra/testing/child_process.h"
#include "mivra/util/interruption.h"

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

// A worker of the owner's own call (a thread in a pool the owner made, as StopFlag's
// WorkerScope marks it) can never have the lock, since the owner waits for it: it is told at
// once, waiting or not. A thread of another call only finds the lock busy.
TEST(ThreadOwnedLock, AWorkerOfTheOwnersCallIsRefusedAtOnce) {
  ThreadOwnedLock lock;
  ASSERT_TRUE(lock.TryAcquire());
  const StopFlag owners_pool;
  int refused = 0;
  std::thread worker([&] {
    StopFlag::WorkerScope scope(owners_pool);
    try {
      lock.TryAcquire();
    } catch (const HeldByOwnCall&) {
      ++refused;
    }
    try {
      lock.AcquireFor(std::chrono::minutes(10));  // a wait here would never end
    } catch (const HeldByOwnCall&) {
      ++refused;
    }
  });
  worker.join();
  EXPECT_EQ(refused, 2);
  std::thread stranger([&] {
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.AcquireFor(std::chrono::milliseconds(5)));
  });
  stranger.join();
  lock.Release();
}

// A child has only the thread that forked. A lock another thread held at the fork is free
// there; one the forking thread held stays its own, to its depth; one that other threads were
// taking and letting go at the fork (its mutex may have been held) works.
TEST(ThreadOwnedLock, AForkedChildKeepsOnlyTheForkingThreadsHold) {
  ThreadOwnedLock held_elsewhere, held_here, busy;
  std::atomic<bool> holding{false}, stop{false};
  std::thread holder([&] {
    EXPECT_TRUE(held_elsewhere.TryAcquire());
    holding = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held_elsewhere.Release();
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      while (!stop) {
        if (busy.AcquireFor(std::chrono::milliseconds(1))) busy.Release();
      }
    });
  }
  while (!holding) std::this_thread::yield();
  ASSERT_TRUE(held_here.TryAcquire());
  ASSERT_TRUE(held_here.TryAcquire());

  EXPECT_EQ(OutcomeOfForks(20, [&] {
              int failed = 0;
              if (held_elsewhere.TryAcquire()) {
                held_elsewhere.Release();
              } else {
                failed |= 1;
              }
              if (busy.AcquireFor(std::chrono::milliseconds(100))) {
                busy.Release();
              } else {
                failed |= 2;
              }
#ifndef __SANITIZE_THREAD__  // the thread sanitizer ends a forked child that starts a thread
              held_here.Release();
              std::thread other([&] {
                if (held_here.TryAcquire()) failed |= 4;  // still held once by this thread
              });
              other.join();
              held_here.Release();
              std::thread after([&] {
                if (held_here.TryAcquire()) {
                  held_here.Release();
                } else {
                  failed |= 8;
                }
              });
              after.join();
#endif
              return failed;
            }),
            "exit 0");
  stop = true;
  holder.join();
  for (auto& th : churn) th.join();
  // The parent is untouched: its holds are as they were.
  std::thread stranger([&] { EXPECT_FALSE(held_here.TryAcquire()); });
  stranger.join();
  held_here.Release();
  held_here.Release();
}

}  // namespace
}  // namespace mivra

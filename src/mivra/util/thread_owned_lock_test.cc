#include "mivra/util/thread_owned_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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

// The shape of the refusal `acquire` throws; kNone when it throws none.
template <typename Acquire>
WaitWouldDeadlock::Shape RefusalOf(const Acquire& acquire) {
  try {
    acquire();
  } catch (const WaitWouldDeadlock& e) {
    return e.shape();
  }
  return WaitWouldDeadlock::Shape::kNone;
}

// A worker of the owner's own call (a thread in a pool the owner made, as StopFlag's
// WorkerScope marks it) can never have the lock, since the owner waits for it: a wait is
// refused at once; a try, which never waits, only finds the lock busy. So does a thread of
// another call.
TEST(ThreadOwnedLock, AWorkerOfTheOwnersCallIsRefusedAtOnce) {
  ThreadOwnedLock lock;
  ASSERT_TRUE(lock.TryAcquire());
  const StopFlag owners_pool;
  std::thread worker([&] {
    StopFlag::WorkerScope scope(owners_pool);
    bool got = true;
    EXPECT_EQ(RefusalOf([&] { got = lock.TryAcquire(); }), WaitWouldDeadlock::Shape::kNone);
    EXPECT_FALSE(got);
    // A wait here would never end.
    EXPECT_EQ(RefusalOf([&] { lock.AcquireFor(std::chrono::minutes(10)); }),
              WaitWouldDeadlock::Shape::kOwnCall);
  });
  worker.join();
  std::thread stranger([&] {
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.AcquireFor(std::chrono::milliseconds(5)));
  });
  stranger.join();
  lock.Release();
}

// Waiters get the lock in the order they joined the line, whatever the slices they wait in;
// one that gives up leaves its place, and one handed the lock as it gives up passes it on.
TEST(ThreadOwnedLock, ServesWaitersInTheOrderTheyCame) {
  ThreadOwnedLock lock;
  ASSERT_TRUE(lock.TryAcquire());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::atomic<int> in_line{0};
  std::atomic<bool> give_up{false};
  std::atomic<bool> third_let_go{false};
  // Waiters 0-5 wait in slices of 1 ms; 2 gives up before its turn; 4 gives up once 3 let go,
  // which handed the lock to 4 without 4 having seen it.
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      ThreadOwnedLock::Turn turn(lock);
      in_line = i + 1;
      if (i == 2) {
        while (!give_up) std::this_thread::yield();
        return;
      }
      if (i == 4) {
        while (!third_let_go) std::this_thread::yield();
        return;
      }
      while (!turn.WaitFor(std::chrono::milliseconds(1))) {
      }
      {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(i);
      }
      lock.Release();
      if (i == 3) third_let_go = true;
    });
    while (in_line != i + 1) std::this_thread::yield();
  }
  give_up = true;
  waiters[2].join();
  lock.Release();
  for (auto& th : waiters) {
    if (th.joinable()) th.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 5}));
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

// A thread that runs a pool: the pool's flag, entered by its workers.
struct Pool {
  StopFlag flag;
  // Runs `work` on a new worker of the pool and waits for it.
  void OnWorker(const std::function<void()>& work) {
    std::thread worker([&] {
      StopFlag::WorkerScope scope(flag);
      work();
    });
    worker.join();
  }
};

// Workers of one pool that want a third lock take it in turns: the holder waits for none of
// them.
TEST(ThreadOwnedLock, WorkersOfOnePoolWaitTheirTurnForAThirdLock) {
  ThreadOwnedLock own, third;
  ASSERT_TRUE(own.TryAcquire());
  const StopFlag pool;
  std::atomic<bool> first_holds{false}, second_in_line{false};
  std::atomic<int> got{0};
  std::thread first([&] {
    StopFlag::WorkerScope scope(pool);
    ASSERT_TRUE(third.TryAcquire());
    first_holds = true;
    while (!second_in_line) std::this_thread::yield();
    third.Release();
    ++got;
  });
  std::thread second([&] {
    StopFlag::WorkerScope scope(pool);
    while (!first_holds) std::this_thread::yield();
    ThreadOwnedLock::Turn turn(third);
    second_in_line = true;
    while (!turn.WaitFor(std::chrono::milliseconds(5))) {
    }
    third.Release();
    ++got;
  });
  first.join();
  second.join();
  EXPECT_EQ(got, 2);
  own.Release();
}

// A wait that could never end is refused at once, on the thread that would close the cycle,
// and its refusal says whether the holder waits for it through its own call's pools or
// through another lock; each row is who holds what and who waits where, and the thread asking.
TEST(ThreadOwnedLock, AWaitThatWouldNeverEndIsRefusedAtOnce) {
  // A worker two pools down from the owner (its own worker: the test above).
  {
    ThreadOwnedLock lock;
    ASSERT_TRUE(lock.TryAcquire());
    Pool pool;
    pool.OnWorker([&] {
      Pool inner;
      inner.OnWorker([&] {
        EXPECT_EQ(RefusalOf([&] { lock.AcquireFor(std::chrono::minutes(10)); }),
                  WaitWouldDeadlock::Shape::kOwnCall);
      });
    });
    lock.Release();
  }
  // A thread that runs a pool is in line for a lock a stranger holds: its worker would wait
  // behind it, and it waits for that worker.
  {
    ThreadOwnedLock lock;
    std::atomic<bool> holding{false}, done{false};
    std::thread stranger([&] {
      EXPECT_TRUE(lock.TryAcquire());
      holding = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.Release();
    });
    while (!holding) std::this_thread::yield();
    Pool pool;
    {
      ThreadOwnedLock::Turn turn(lock);
      pool.OnWorker([&] {
        EXPECT_EQ(RefusalOf([&] { ThreadOwnedLock::Turn refused(lock); }),
                  WaitWouldDeadlock::Shape::kOwnCall);
      });
    }
    done = true;
    stranger.join();
  }
  // Two locks, each held by a thread whose pool's worker wants the other: the worker that
  // comes second is refused, the first gets its lock once the other call lets go.
  {
    ThreadOwnedLock m, m2;
    std::atomic<bool> m_held{false}, m2_held{false}, first_in_line{false};
    std::atomic<int> refused{0}, got{0};
    std::thread a([&] {
      ASSERT_TRUE(m.TryAcquire());
      m_held = true;
      while (!m2_held) std::this_thread::yield();
      Pool pool;
      pool.OnWorker([&] {
        ThreadOwnedLock::Turn turn(m2);
        first_in_line = true;
        while (!turn.WaitFor(std::chrono::milliseconds(5))) {
        }
        ++got;
        m2.Release();
      });
      m.Release();
    });
    std::thread b([&] {
      ASSERT_TRUE(m2.TryAcquire());
      m2_held = true;
      while (!first_in_line) std::this_thread::yield();
      Pool pool;
      pool.OnWorker([&] {
        const auto shape = RefusalOf([&] { ThreadOwnedLock::Turn turn(m); });
        if (shape != WaitWouldDeadlock::Shape::kNone) ++refused;
        EXPECT_NE(shape, WaitWouldDeadlock::Shape::kOwnCall);
      });
      m2.Release();
    });
    a.join();
    b.join();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(got, 1);
  }
  // The same between two host threads, without pools.
  {
    ThreadOwnedLock m, m2;
    std::atomic<bool> m2_held{false}, in_line{false};
    std::thread b([&] {
      ASSERT_TRUE(m2.TryAcquire());
      m2_held = true;
      while (!in_line) std::this_thread::yield();
      EXPECT_EQ(RefusalOf([&] { ThreadOwnedLock::Turn turn(m); }),
                WaitWouldDeadlock::Shape::kCycle);
      m2.Release();
    });
    ASSERT_TRUE(m.TryAcquire());
    while (!m2_held) std::this_thread::yield();
    {
      ThreadOwnedLock::Turn turn(m2);
      in_line = true;
      while (!turn.WaitFor(std::chrono::milliseconds(5))) {
      }
    }
    m2.Release();
    m.Release();
    b.join();
  }
}

// A child has only the thread that forked. A lock another thread held at the fork is free
// there; one the forking thread held stays its own, to its depth; one that other threads were
// taking and letting go at the fork (its mutex may have been held) works.
TEST(ThreadOwnedLock, AForkedChildKeepsOnlyTheForkingThreadsHold) {
  ThreadOwnedLock held_elsewhere, held_here, busy, queued_here;
  std::atomic<bool> holding{false}, stop{false};
  std::thread holder([&] {
    EXPECT_TRUE(held_elsewhere.TryAcquire());
    EXPECT_TRUE(queued_here.TryAcquire());
    holding = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queued_here.Release();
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
  // This thread's place in line behind the other thread's hold: first in the child.
  ThreadOwnedLock::Turn turn(queued_here);
  ASSERT_FALSE(turn.held());

  EXPECT_EQ(OutcomeOfForks(20, [&] {
              int failed = 0;
              if (turn.WaitFor(std::chrono::milliseconds(100))) {
                queued_here.Release();
              } else {
                failed |= 16;
              }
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
  // The parent is untouched: its holds and its place in line are as they were.
  EXPECT_TRUE(turn.WaitFor(std::chrono::minutes(1)));
  queued_here.Release();
  std::thread stranger([&] { EXPECT_FALSE(held_here.TryAcquire()); });
  stranger.join();
  held_here.Release();
  held_here.Release();
}

}  // namespace
}  // namespace mivra

#include "mivra/util/kept_value.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivra/testing/child_process.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

TEST(KeptValue, MadeOnceAndServedToEveryAsker) {
  KeptValue<int> kept;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<int> got(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      got[t] = kept.Once([&] {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others ask meanwhile
        return 42;
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(got, std::vector<int>(8, 42));
}

// A making that throws keeps nothing; one that no longer fits is made again.
TEST(KeptValue, AFailedOrUnfittingValueIsMadeAgain) {
  KeptValue<int> kept;
  EXPECT_THROW(kept.Once([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(kept.Once([] { return 1; }), 1);
  EXPECT_EQ(kept.Once([] { return 2; }), 1);
  EXPECT_EQ(kept.Get([](int v) { return v == 3; }, [] { return 3; }), 3);
  EXPECT_EQ(kept.Once([] { return 4; }), 3);
}

// The value that one which fits better replaces goes with no lock held: it may leave the fork
// registry as it goes (here, the last holder of a fork-safe mutex). A checked build ends the
// process where it goes under the value's lock (fork_registry.h).
TEST(KeptValue, AReplacedValueGoesWithNoLockHeld) {
  KeptValue<std::shared_ptr<ForkSafeMutex>> kept;
  const auto make = [] { return std::make_shared<ForkSafeMutex>(); };
  const ForkSafeMutex* first = kept.Once(make).get();  // the value kept holds it alone
  const auto fits = [&](const std::shared_ptr<ForkSafeMutex>& v) { return v.get() != first; };
  EXPECT_NE(kept.Get(fits, make).get(), first);
}

// The making may run a pool whose tasks ask for the same value: they wait for nothing (the
// maker waits for them) and make their own.
TEST(KeptValue, AWorkerOfTheMakersPoolMakesItsOwn) {
  OverrideAvailableCores(4);
  KeptValue<int> kept;
  std::atomic<int> inner{0};
  const int value = kept.Once([&] {
    ParallelFor(2, 2, [&](size_t) { inner += kept.Once([] { return 5; }); });
    return 7;
  });
  OverrideAvailableCores(0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(inner, 10);
  EXPECT_EQ(kept.Once([] { return 9; }), 7);
}

// A thread waiting for another's making answers a stop of the pool it works for.
TEST(KeptValue, AWaitForTheMakerEndsOnAStop) {
  KeptValue<int> kept;
  std::atomic<bool> making{false}, release{false};
  std::thread maker([&] {
    kept.Once([&] {
      making = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    });
  });
  while (!making) std::this_thread::yield();
  StopFlag pool;
  std::string outcome = "none";
  std::thread waiter([&] {
    StopFlag::WorkerScope scope(pool);
    try {
      kept.Once([] { return 2; });
      outcome = "served";
    } catch (const Interrupted&) {
      outcome = "interrupted";
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool.Stop();
  waiter.join();
  release = true;
  maker.join();
  EXPECT_EQ(outcome, "interrupted");
}

// What another thread is inside at a fork: the child's first use returns. (A fork waits for
// a fork-safe mutex that another thread holds: they are held for short sections only.)
TEST(KeptValue, AForkedChildFindsWhatAnotherThreadHeldUsable) {
  struct Case {
    std::string name;
    std::function<void()> hold;   // on the other thread, until `release`
    std::function<int()> in_child;
  };
  std::atomic<bool> holding{false}, release{false};
  const auto wait_release = [&] {
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ForkSafeMutex mutex;
  KeptValue<int> kept;
  ForkSafeMutex waited_mutex;
  auto condition = std::make_unique<ForkSafeCondition>();
  const std::vector<Case> cases = {
      {"a fork-safe mutex taken and let go",
       [&] {
         holding = true;
         while (!release) std::lock_guard<ForkSafeMutex> lock(mutex);
       },
       [&] {
         std::lock_guard<ForkSafeMutex> lock(mutex);
         return 0;
       }},
      {"a value being made",
       [&] { kept.Once([&] { wait_release(); return 1; }); },
       [&] { return kept.Once([] { return 2; }) == 2 ? 0 : 1; }},
      {"a condition waited on",
       [&] {
         ForkSafeLock lock(waited_mutex);
         holding = true;
         condition->wait(lock, [&] { return release.load(); });
       },
       // Its end waits until every waiter it counts has left: the one that is gone never would.
       [&] {
         condition->notify_all();
         condition.reset();
         return 0;
       }},
  };
  for (const Case& c : cases) {
    holding = false;
    release = false;
    std::thread other(c.hold);
    while (!holding) std::this_thread::yield();
    EXPECT_EQ(OutcomeOfForks(3, c.in_child), "exit 0") << c.name;
    release = true;
    if (c.name == "a condition waited on") {
      std::lock_guard<ForkSafeMutex> lock(waited_mutex);
      condition->notify_all();
    }
    other.join();
  }
}

}  // namespace
}  // namespace mivra

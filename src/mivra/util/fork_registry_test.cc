#include "mivra/util/fork_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mivra/testing/child_process.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/kept_value.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/thread_pool.h"
#include "mivra/util/process_wide.h"

namespace mivra {
namespace {

// What the handlers did, in order: written without allocating (the handlers run inside fork).
struct Log {
  char entries[64] = {};
  std::atomic<int> size{0};

  void Add(char phase, char name) {
    const int at = size.fetch_add(2);
    if (at + 1 < static_cast<int>(sizeof(entries))) {
      entries[at] = phase;
      entries[at + 1] = name;
    }
  }
  std::string Take() {
    const int n = size.exchange(0);
    return std::string(entries, entries + (n < 64 ? n : 64));
  }
};

class Recorder final : public ForkAware {
 public:
  Recorder(Log& log, char name, ForkLevel level) : log_(log), name_(name) {
    JoinForkRegistry(level);
  }
  ~Recorder() { LeaveForkRegistry(); }

  void BeforeFork() override { log_.Add('b', name_); }
  void AfterForkParent() override { log_.Add('p', name_); }
  void AfterForkChild() override { log_.Add('c', name_); }

 private:
  Log& log_;
  const char name_;
};

// Before the fork the levels are taken from the highest down, each in the reverse order of
// joining; after it they are settled from the lowest up, each in the order of joining, in the
// parent and in the child alike. A member that left is not called.
TEST(ForkRegistry, HandlersRunInTheDocumentedOrder) {
  Log log;
  Recorder s1(log, '1', ForkLevel::kState);
  Recorder m1(log, 'A', ForkLevel::kMemory);
  {
    Recorder gone(log, 'x', ForkLevel::kState);
  }
  Recorder s2(log, '2', ForkLevel::kState);
  Recorder m2(log, 'B', ForkLevel::kMemory);
  Recorder s3(log, '3', ForkLevel::kState);

  const std::string before = "b3b2b1bBbA";
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    const std::string child = log.Take();
    if (child == before + "cAcBc1c2c3") _exit(0);
    fprintf(stderr, "child's handlers: %s\n", child.c_str());
    _exit(1);
  }
  EXPECT_EQ(ChildOutcome(pid), "exit 0");
  EXPECT_EQ(log.Take(), before + "pApBp1p2p3");
}

std::atomic<bool> g_making{false};

// Slow to make, and it joins the registry as it is made.
struct SlowlyMade {
  SlowlyMade() {
    g_making = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ForkSafeMutex mutex;
};

// A fork while another thread makes a process-wide object waits for the making: the child
// finds the object whole and uses it (it would wait for ever on a making the fork cut short).
TEST(ForkRegistry, AForkWaitsForAProcessWideMakingInAnotherThread) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer reports the maker, not yet joined at the fork, as leaked";
#endif
  std::thread maker([] { ProcessWide<SlowlyMade>(); });
  while (!g_making) std::this_thread::yield();
  EXPECT_EQ(OutcomeOfForks(1, [] {
              std::lock_guard<ForkSafeMutex> lock(ProcessWide<SlowlyMade>().mutex);
              return 0;
            }, 10),
            "exit 0");
  maker.join();
}


// A breach of the rule (fork_registry.h) in one step: a value made (it joins the registry), a
// process-wide object asked for (a making, the first time; or made already, which is checked
// as well, whatever the order of calls) and one made where a lock may be held.
struct Breach {
  const char* name;
  std::function<void()> run;
};

// A process-wide int in a slot of its own, freed again: each run asks anew.
template <typename Ask>
void AskForFreshInt(Ask ask) {
  std::atomic<int*> slot{nullptr};
  delete &ask(slot, [] { return new int(1); });
}

const std::vector<Breach>& Breaches() {
  static const auto& breaches = *new std::vector<Breach>{
      {"a value made", [] { KeptValue<int> made; }},
      {"a process-wide object asked for",
       [] { AskForFreshInt([](auto& slot, auto make) -> int& { return MadeOnce(slot, make); }); }},
      {"a process-wide object made already, asked for",
       [] {
         static std::atomic<int*> slot{new int(1)};
         MadeOnce(slot, [] { return new int(2); });
       }},
      {"a process-wide object made where a lock may be held",
       [] {
         AskForFreshInt(
             [](auto& slot, auto make) -> int& { return MadeOnceUnderLock(slot, make); });
       }},
  };
  return breaches;
}

// A fork that lands while another thread holds a fork-safe mutex and, under it, joins the
// registry or begins a making: the forking thread holds the registry's mutex (and the makings'
// gate) and waits for that mutex, whose holder would wait for them. The window is widened to a
// sleep, so that the fork lands in it every time; run in a child of its own, as a hang is what
// the fault looks like. The check refuses the step, and the fork goes through.
TEST(ForkRule, AForkDuringABreachDoesNotHang) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer reports the breaching thread, not yet joined at the "
                  "fork, as leaked";
#endif
  if (!kForkRuleChecked) GTEST_SKIP() << "built without MIVRA_CHECK_FORK_RULE: it would hang";
  for (const Breach& breach : Breaches()) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ForkSafeMutex mutex;
      std::atomic<bool> holding{false};
      bool refused = false;
      std::thread breacher([&] {
        std::lock_guard<ForkSafeMutex> lock(mutex);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        try {
          breach.run();
        } catch (const std::logic_error&) {
          refused = true;
        }
      });
      while (!holding) std::this_thread::yield();
      const std::string forked = OutcomeOfForks(1, [] { return 0; }, 10);
      breacher.join();
      _exit(forked == "exit 0" && refused ? 0 : 1);
    }
    EXPECT_EQ(ChildOutcome(pid, 20), "exit 0") << breach.name;
  }
}

// Each breach fails where it happens, whether or not the object was made before: a
// std::logic_error, however the mutex is held, and a line on stderr where nothing may be thrown
// (an object leaving the registry in its destructor), the process going on. Once the mutex is
// let go, the same steps go through; an object made already is handed out under the mutex to
// a site that may hold one (that is no making).
TEST(ForkRule, ABreachFailsLoudly) {
  if (!kForkRuleChecked) GTEST_SKIP() << "built without MIVRA_CHECK_FORK_RULE";
  ASSERT_EQ(fork_rule::CurrentMode(), fork_rule::Mode::kThrow);
  ForkSafeMutex mutex;
  ForkSafeCondition condition;
  using Step = std::function<void()>;
  const std::vector<std::pair<const char*, std::function<void(const Step&)>>> holds = {
      {"locked",
       [&](const Step& step) {
         std::lock_guard<ForkSafeMutex> lock(mutex);
         step();
       }},
      {"taken by try_lock",
       [&](const Step& step) {
         if (!mutex.try_lock()) return;
         std::lock_guard<ForkSafeMutex> lock(mutex, std::adopt_lock);
         step();
       }},
      {"held again after a wait and a release",
       [&](const Step& step) {
         ForkSafeLock lock(mutex);
         condition.wait_for(lock, std::chrono::milliseconds(1), [] { return false; });
         lock.unlock();
         lock.lock();
         step();
       }},
  };
  for (const auto& [held, around] : holds) {
    for (const Breach& breach : Breaches()) {
      EXPECT_THROW(around(breach.run), std::logic_error) << breach.name << ", " << held;
    }
  }
  EXPECT_EQ(fork_rule::HeldMutexes(), 0);
  for (const Breach& breach : Breaches()) EXPECT_NO_THROW(breach.run()) << breach.name;
  static std::atomic<int*> made{nullptr};
  MadeOnce(made, [] { return new int(1); });
  for (const auto& [held, around] : holds) {
    EXPECT_NO_THROW(around([] { MadeOnceUnderLock(made, [] { return new int(2); }); }))
        << "an object made already, " << held;
  }
  EXPECT_EQ(*made.load(), 1);

  testing::internal::CaptureStderr();
  {
    auto* made = new KeptValue<int>;
    std::lock_guard<ForkSafeMutex> lock(mutex);
    delete made;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("an object leaving the fork registry while this thread holds"),
            std::string::npos)
      << said;
}

// The mode of a process that users run: a breach is said on stderr and the step goes on (the
// object is made, the value joins and leaves the registry, the pool runs its tasks); nothing
// is thrown. Strict only when the environment asks for it.
TEST(ForkRule, AReportedBreachSaysSoAndGoesOn) {
  if (!kForkRuleChecked) GTEST_SKIP() << "built without MIVRA_CHECK_FORK_RULE";
  const std::vector<std::pair<const char*, fork_rule::Mode>> environments = {
      {nullptr, fork_rule::Mode::kReport},
      {"strict", fork_rule::Mode::kThrow},
      {"report", fork_rule::Mode::kReport},
      {"1", fork_rule::Mode::kReport},
  };
  for (const auto& [value, mode] : environments) {
    if (value == nullptr) {
      unsetenv("MIVRA_FORK_RULE");
    } else {
      setenv("MIVRA_FORK_RULE", value, 1);
    }
    EXPECT_EQ(fork_rule::ModeOfEnvironment(), mode) << (value ? value : "unset");
  }
  unsetenv("MIVRA_FORK_RULE");

  // The mode is the whole process's: set back for the tests that follow.
  struct Reporting {
    Reporting() { fork_rule::SetMode(fork_rule::Mode::kReport); }
    ~Reporting() { fork_rule::SetMode(fork_rule::Mode::kThrow); }
  } reporting;
  ForkSafeMutex mutex;
  testing::internal::CaptureStderr();
  for (const Breach& breach : Breaches()) {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    EXPECT_NO_THROW(breach.run()) << breach.name;
  }
  // A pool started inside a making runs its tasks in turn: its threads, started, would wait on
  // the making for ever.
  std::atomic<size_t> ran{0};
  std::atomic<int*> slot{nullptr};
  EXPECT_NO_THROW(delete &MadeOnce(slot, [&] {
    ParallelForOrInTurn(2, 2, [&](size_t) { ++ran; });
    return new int(1);
  }));
  EXPECT_EQ(ran, 2u);
  const std::string said = testing::internal::GetCapturedStderr();
  for (const char* step :
       {"an object joining the fork registry while this thread holds a ForkSafeMutex",
        "an object leaving the fork registry while this thread holds a ForkSafeMutex",
        "a process-wide object (MadeOnce) asked for while this thread holds a ForkSafeMutex",
        "a making begun while this thread holds a ForkSafeMutex",
        "a pool's thread started while this thread is inside a making"}) {
    EXPECT_NE(said.find(std::string("mivra: ") + step), std::string::npos) << step << "\n" << said;
  }
}

// A making starts no pool's thread: the pool refuses to start (std::logic_error, not a
// refusal that runs the tasks in turn) and nothing is kept.
TEST(ForkRule, APoolStartedInAMakingFails) {
  if (!kForkRuleChecked) GTEST_SKIP() << "built without MIVRA_CHECK_FORK_RULE";
  static std::atomic<int*> slot{nullptr};
  const std::vector<std::pair<const char*, std::function<void()>>> starts = {
      {"a pooled thread",
       [] {
         ReuseScope reuse;
         PooledThread([] {}).join();
       }},
      {"a loop that may run in turn", [] { ParallelForOrInTurn(2, 2, [](size_t) {}); }},
  };
  for (const auto& [name, start] : starts) {
    EXPECT_THROW(MadeOnce(slot, [&] {
                   start();
                   return new int(1);
                 }),
                 std::logic_error)
        << name;
    EXPECT_EQ(slot.load(), nullptr) << name;
    EXPECT_NO_THROW(start()) << name;
  }
}

}  // namespace
}  // namespace mivra

#include "mivra/util/fork_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "mivra/testing/child_process.h"
#include "mivra/util/fork_safe_mutex.h"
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

}  // namespace
}  // namespace mivra

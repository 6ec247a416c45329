#include "mivra/util/pooled_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivra/testing/child_process.h"
#include "mivra/util/batch_semaphore.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

// These tests see each loop's threads end as its last scope closes; the idle time after it has
// a test of its own.
[[maybe_unused]] const bool kEndAtTheLastScope = (SetParkedThreadIdleTime(std::chrono::milliseconds(0)), true);

// A task of a loop of `tasks` tasks that waits for the others to arrive (10 s at most): the
// loop runs on `tasks` threads, none taking two tasks.
void ArriveAndWaitForAll(std::atomic<int>& arrived, int tasks) {
  ++arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived < tasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Counts in `fresh` the threads that run a task for the first time in their life.
void CountIfFresh(std::atomic<int>& fresh) {
  thread_local bool seen = false;
  if (!seen) {
    seen = true;
    ++fresh;
  }
}

size_t ProcessThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// The process's threads once the joined ones are gone, waiting up to 5 s for that: a joined
// thread can stay listed for a moment while the kernel ends it.
size_t ThreadsAfterJoins(size_t at_most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = ProcessThreads();
  while (n > at_most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ProcessThreads();
  }
  return n;
}

// How many tasks run at once, and the most that did.
struct Concurrency {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

// A task that counts itself running for `duration`.
class Busy {
 public:
  Busy(Concurrency& c, std::chrono::milliseconds duration) : c_(c) {
    const int now = ++c_.running;
    int seen = c_.most.load();
    while (now > seen && !c_.most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(duration);
  }
  ~Busy() { --c_.running; }

 private:
  Concurrency& c_;
};

// Nested loops, as a pass runs them: the inner loops of every frame take the threads that
// earlier inner loops left, each with its thread-local state, and once the outer loop has
// returned no thread of theirs is left.
TEST(PooledThread, NestedLoopsReuseThreadsAndEndThemAtTheLastScope) {
  ParallelFor(2, 2, [](size_t) {});  // runtime threads (a sanitizer's) start with the first
  // Joined, its threads may still be ending: counted once the kernel has had time for that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = ProcessThreads();
  std::atomic<int> fresh{0};
  std::atomic<int> runs{0};
  ParallelFor(4, 4, [&](size_t) {
    for (int round = 0; round < 20; ++round) {
      ParallelFor(8, 4, [&](size_t) {
        CountIfFresh(fresh);
        ++runs;
      });
    }
  });
  EXPECT_EQ(runs, 4 * 20 * 8);
  // Four outer threads, and at most four inner threads each at a time (a new thread per
  // inner loop would be 320).
  EXPECT_LE(fresh, 4 + 4 * 4);
  EXPECT_EQ(ParkedThreadCount(), 0u);
  EXPECT_EQ(ThreadsAfterJoins(before), before);
}

// The stack the calling thread runs on: its lowest address and size.
std::pair<uintptr_t, size_t> OwnStack() {
  pthread_attr_t attr;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  return {reinterpret_cast<uintptr_t>(base), size};
}

// Fills `kib` KiB of stack, a page-sized frame at a time; returns a sum that uses them all.
__attribute__((noinline)) int FillStack(int kib) {
  volatile char page[4096];
  for (size_t i = 0; i < sizeof(page); i += 64) page[i] = static_cast<char>(kib);
  return kib <= 4 ? page[0] : page[64] + FillStack(kib - 4);
}

// After the last scope closes, the parked threads wait for the next loop for the idle time:
// loops that follow each other run on the same threads (a new thread's first libtorch work may
// rebuild libtorch's pool); once the idle time has passed with no job, they end by themselves.
TEST(PooledThread, ParkedThreadsServeTheNextLoopAndEndAfterTheIdleTime) {
  OverrideAvailableCores(4);
  ParallelFor(2, 2, [](size_t) {});  // runtime threads (a sanitizer's) start with the first
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = ProcessThreads();
  std::atomic<int> fresh{0};
  const auto loop = [&] {
    std::atomic<int> arrived{0};
    ParallelFor(4, 4, [&](size_t) {
      CountIfFresh(fresh);
      ArriveAndWaitForAll(arrived, 4);
    });
  };
  SetParkedThreadIdleTime(std::chrono::minutes(1));
  loop();
  const int first = fresh.load();
  EXPECT_GT(ParkedThreadCount(), 0u);
  for (int call = 0; call < 3; ++call) loop();
  EXPECT_EQ(fresh.load(), first);  // the caller and the parked threads, every time

  SetParkedThreadIdleTime(std::chrono::milliseconds(20));
  loop();  // parks its threads for the short time
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ParkedThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ParkedThreadCount(), 0u);
  {
    ReuseScope scope;  // joins the threads that ended by themselves
  }
  EXPECT_EQ(ThreadsAfterJoins(before), before);
  SetParkedThreadIdleTime(std::chrono::milliseconds(0));
  OverrideAvailableCores(0);
}

// Threads that end with a call leave their stacks to the next call's threads, which therefore
// neither map new ones nor fault their pages in again; the stacks are as large as a thread's
// default one (a host callback on a pool thread may go deep).
TEST(PooledThread, LaterCallsRunOnTheStacksOfEarlierOnesOfTheDefaultSize) {
  OverrideAvailableCores(4);
  std::mutex mutex;
  auto stacks_of_a_call = [&] {
    std::set<std::pair<uintptr_t, size_t>> stacks;
    std::atomic<int> arrived{0};
    ParallelFor(4, 4, [&](size_t) {
      ArriveAndWaitForAll(arrived, 4);
      const auto stack = OwnStack();
      std::lock_guard<std::mutex> lock(mutex);
      stacks.insert(stack);
    });
    EXPECT_EQ(ParkedThreadCount(), 0u);  // the call's threads have ended
    return stacks;
  };
  const auto first = stacks_of_a_call();
  const auto second = stacks_of_a_call();
  OverrideAvailableCores(0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(second, first);

  pthread_attr_t attr;
  size_t default_size = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &default_size);
  pthread_attr_destroy(&attr);
  for (const auto& stack : first) EXPECT_GE(stack.second, default_size);
  // Five MiB of frames on a pool thread: far more than any task of ours takes.
  std::atomic<int> sum{0};
  ParallelFor(2, 2, [&](size_t) { sum += FillStack(5 * 1024); });
  EXPECT_NE(sum.load(), -1);
}

// On two cores, nested loops run about two tasks at a time however many threads they ask for
// (sixteen without the share): a loop thread waiting on its inner loop lends its core to it.
// The count is a throttle, not a lock: between an inner thread giving its core back and the
// waiting thread taking its own back another loop may claim one, so for a moment there can be
// one or two more. Every task still runs once.
TEST(CoreShare, NestedLoopsStayWithinTheCores) {
  OverrideAvailableCores(2);
  Concurrency tasks;
  std::atomic<int> runs{0};
  for (int round = 0; round < 3; ++round) {
    ParallelFor(4, 4, [&](size_t) {
      ParallelFor(8, 8, [&](size_t) {
        Busy busy(tasks, std::chrono::milliseconds(2));
        ++runs;
      });
    });
  }
  EXPECT_EQ(runs, 3 * 4 * 8);
  EXPECT_LE(tasks.most, 4);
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
  Concurrency tasks;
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
      Busy busy(tasks, std::chrono::milliseconds(20));
    });
  });
  OverrideAvailableCores(0);
  EXPECT_EQ(tasks.most, 2);
}

// A core lent after a loop started goes to that loop: the permit holder's inner loop starts
// on the one free core and takes the second when the other thread blocks on the semaphore.
TEST(CoreShare, LoopTakesACoreLentAfterItStarted) {
  OverrideAvailableCores(2);
  BatchSemaphore permits(1);
  std::atomic<bool> inner_started{false};
  Concurrency tasks;
  ParallelFor(2, 2, [&](size_t i) {
    if (i == 1) {
      while (!inner_started) std::this_thread::yield();
      BatchSemaphore::Guard slot(permits);
      return;
    }
    BatchSemaphore::Guard slot(permits);
    ParallelFor(8, 8, [&](size_t) {
      inner_started = true;
      Busy busy(tasks, std::chrono::milliseconds(20));
    });
  });
  OverrideAvailableCores(0);
  EXPECT_EQ(tasks.most, 2);
}

// A host thread in core work holds its core: a loop started meanwhile on another thread runs
// on the other core only, and gets both once the seat is left.
TEST(CoreShare, CallerSeatHoldsItsCore) {
  OverrideAvailableCores(2);
  for (const bool seated : {true, false}) {
    std::atomic<bool> sitting{false}, done{false};
    std::thread host([&] {
      std::optional<CallerSeat> seat;
      if (seated) seat.emplace();
      sitting = true;
      while (!done) std::this_thread::yield();
    });
    while (!sitting) std::this_thread::yield();
    Concurrency tasks;
    ParallelFor(4, 4, [&](size_t) { Busy busy(tasks, std::chrono::milliseconds(20)); });
    done = true;
    host.join();
    EXPECT_EQ(tasks.most, seated ? 1 : 2) << (seated ? "seated" : "not seated");
  }
  OverrideAvailableCores(0);
}

// A forked child has only the forking thread: the cores another thread's call held at the
// fork (its seat, its loop's threads) are free there, and those of the forking thread's own
// seat and loop stay held until they close, as in the parent.
TEST(CoreShare, AForkedChildHoldsOnlyTheForkingThreadsCores) {
  OverrideAvailableCores(8);
  std::atomic<bool> inside{false}, done{false};
  std::thread host([&] {
    CallerSeat seat;
    ParallelFor(3, 3, [&](size_t) {
      inside = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!inside) std::this_thread::yield();
  EXPECT_LT(IdleCores(), 8u);
  EXPECT_EQ(OutcomeOfForks(1, [] { return IdleCores() == 8 ? 0 : 1; }), "exit 0");
  {
    CallerSeat seat;
    CoreShare share(2);  // the seat's core lent to it
    EXPECT_EQ(OutcomeOfForks(1, [&] {
                const bool held = IdleCores() == 8 - share.threads();
                return held && ClaimsOfThisThread() == share.threads() ? 0 : 1;
              }),
              "exit 0");
  }
  done = true;
  host.join();
  OverrideAvailableCores(0);
}

cpu_set_t ThreadCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return set;
}

// No thread's cores are ever changed: a loop's threads (and the threads their own loops start)
// run with the caller's set, and a seated host thread keeps its set, lent or not.
TEST(CoreShare, NoThreadsCoresAreChanged) {
  const cpu_set_t own = ThreadCores();
  std::atomic<int> same{0};
  ParallelFor(4, 4, [&](size_t) {
    ParallelFor(2, 2, [&](size_t) {
      cpu_set_t mine = ThreadCores();
      if (CPU_EQUAL(&mine, &own)) ++same;
    });
  });
  EXPECT_EQ(same, 8);
  {
    CallerSeat seat;
    cpu_set_t seated = ThreadCores();
    EXPECT_TRUE(CPU_EQUAL(&seated, &own));
    LentCore waiting;
    cpu_set_t lent = ThreadCores();
    EXPECT_TRUE(CPU_EQUAL(&lent, &own));
  }
  cpu_set_t caller = ThreadCores();
  EXPECT_TRUE(CPU_EQUAL(&caller, &own));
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
    const size_t inherited = ParkedThreadCount();
    std::atomic<int> child_runs{0};
    ParallelFor(16, 4, [&](size_t) { ++child_runs; });
    _exit(child_runs == 16 && inherited == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(runs, 4);
}

// What a library keeps per thread and cleans up as the thread ends, under a lock of its own
// (OpenCV's per-thread data does so): the clean-up holds the lock for a while.
std::mutex g_library_lock;
std::atomic<bool> g_cleaning_up{false};
struct LibraryThreadData {
  bool used = false;
  ~LibraryThreadData() {
    if (!used) return;
    std::lock_guard<std::mutex> lock(g_library_lock);
    g_cleaning_up = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};
thread_local LibraryThreadData t_library_data;

// A fork while a parked thread ends, as its clean-up holds the library's lock: the fork waits
// until the ending thread is joined, so the child finds the lock free. The thread ends as the
// last scope closes (no idle time), or by itself after its idle time with no scope open.
TEST(PooledThread, AForkWaitsForTheThreadsThatAreEnding) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
  for (const bool by_idle_time : {false, true}) {
    SCOPED_TRACE(by_idle_time ? "ended by its idle time" : "ended by the closing scope");
    SetParkedThreadIdleTime(std::chrono::milliseconds(by_idle_time ? 20 : 0));
    g_cleaning_up = false;
    std::thread caller([] {
      ReuseScope scope;
      PooledThread([] { t_library_data.used = true; }).join();
    });
    while (!g_cleaning_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(g_library_lock.try_lock() ? 0 : 1);
    EXPECT_EQ(ChildOutcome(child), "exit 0");
    caller.join();
    ReuseScope joins_the_ended;
  }
  SetParkedThreadIdleTime(std::chrono::milliseconds(0));
}

// The CPU time the thread `tid` of this process has had, in clock ticks.
long ThreadTicks(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 14th and 15th fields; the 2nd (the name) ends with the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// With no idle time, a thread parked while a scope stays open waits for a job without taking
// any CPU, and ends as the scope closes.
TEST(PooledThread, WithNoIdleTimeAParkedThreadWaitsIdleAndEndsAsTheScopeCloses) {
  SetParkedThreadIdleTime(std::chrono::milliseconds(0));
  std::atomic<pid_t> tid{0};
  {
    ReuseScope scope;
    PooledThread([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    ASSERT_EQ(ParkedThreadCount(), 1u);
    const long before = ThreadTicks(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ThreadTicks(tid), before);
  }
  EXPECT_EQ(ParkedThreadCount(), 0u);
}

// A process in a control group limited to 1.5 CPUs (as a container runtime sets it) sizes its
// loops to 2 cores, whatever its affinity set holds. Needs a writable cpu controller (root).
TEST(CoreShare, LoopsFitTheControlGroupsCpuQuota) {
  const std::string group = "/sys/fs/cgroup/cpu/mivra_quota_test_" + std::to_string(getpid());
  std::error_code error;
  if (!std::filesystem::create_directory(group, error)) {
    GTEST_SKIP() << "no writable cpu controller here";
  }
  const auto write = [](const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    const bool done = file != nullptr && std::fputs(text.c_str(), file) >= 0;
    return file != nullptr && std::fclose(file) == 0 && done;
  };
  ASSERT_TRUE(write(group + "/cpu.cfs_period_us", "100000"));
  ASSERT_TRUE(write(group + "/cpu.cfs_quota_us", "150000"));
  const size_t affinity = AvailableCores();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (!write(group + "/cgroup.procs", std::to_string(getpid()))) _exit(2);
    const size_t cores = AvailableCores();
    _exit(cores == std::min<size_t>(affinity, 2) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::filesystem::remove(group, error);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct Case {
    long long quota, period;
    size_t cores;
  };
  for (const Case& c : {Case{-1, 100000, 0}, Case{0, 100000, 0}, Case{50000, 100000, 1},
                        Case{200000, 100000, 2}, Case{200001, 100000, 3}, Case{100000, 0, 0}}) {
    EXPECT_EQ(CoresOfQuota(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
  }
}

// A child forked inside a scope of the forking thread: its threads run on the stacks the parent
// kept (they are mapped in the child, and no thread runs on them), and stay parked until that
// scope closes in the child, when they end.
TEST(PooledThread, AForkedChildTakesTheKeptStacksAndEndsItsThreadsWithTheForkingThreadsScope) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
  std::mutex mutex;
  std::set<std::pair<uintptr_t, size_t>> kept;
  {
    ReuseScope scope;
    std::vector<PooledThread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        std::lock_guard<std::mutex> lock(mutex);
        kept.insert(OwnStack());
      });
    }
  }  // the threads end; their stacks are kept
  ASSERT_EQ(ParkedThreadCount(), 0u);
  std::optional<ReuseScope> held(std::in_place);
  const auto stack_of_a_new_thread = [] {
    std::pair<uintptr_t, size_t> stack;
    PooledThread([&] { stack = OwnStack(); }).join();
    return stack;
  };

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child with SIGALRM
    int failed = 0;
    if (kept.count(stack_of_a_new_thread()) == 0) failed |= 1;
    if (ParkedThreadCount() != 1) failed |= 2;
    held.reset();
    if (ParkedThreadCount() != 0) failed |= 4;
    _exit(failed);
  }
  EXPECT_EQ(ChildOutcome(child), "exit 0");
  // The parent's threads take them the same way.
  EXPECT_EQ(kept.count(stack_of_a_new_thread()), 1u);
  held.reset();
  EXPECT_EQ(ParkedThreadCount(), 0u);
}

// Forks while other threads start, park, end and join threads all the time (the locks of the
// parked threads and of the kept stacks are taken and let go throughout): every child runs
// loops of its own, and ends their threads.
TEST(PooledThread, AChildForkedWhileThreadsComeAndGoRunsItsOwnLoops) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer's allocator of this toolchain takes no lock around a fork: a child
  // forked while another thread allocates keeps that size class locked, and its first
  // allocation of that size waits for ever. The plain build runs this test.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe under threads that allocate";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      while (!stop) ParallelFor(4, 4, [](size_t) {});
    });
  }
  EXPECT_EQ(OutcomeOfForks(20, [] {
              std::atomic<int> runs{0};
              ParallelFor(8, 4, [&](size_t) { ++runs; });
              return runs == 8 && ParkedThreadCount() == 0 ? 0 : 1;
            }),
            "exit 0");
  stop = true;
  for (std::thread& t : churn) t.join();
}

}  // namespace
}  // namespace mivra

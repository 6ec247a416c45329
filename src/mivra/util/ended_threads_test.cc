#include "mivra/util/ended_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace mivra {
namespace {

std::atomic<bool> g_unwound{false};
std::atomic<bool> g_reached{false};

// A frame that may not be unwound: its destructor is noexcept, as every destructor is, and
// records that it ran.
struct Recorder {
  ~Recorder() { g_unwound.store(true); }
};

// Ended inside a scope.
void EndedInside() {
  const ParkWhenEnded park;
  const Recorder recorder;
  g_reached.store(true);
  pthread_exit(nullptr);
}

// Ended in the outer of two scopes, after the inner one closed: still inside a scope.
void EndedInOuterScope() {
  const ParkWhenEnded outer;
  { const ParkWhenEnded inner; }
  const Recorder recorder;
  g_reached.store(true);
  pthread_exit(nullptr);
}

// Ended after both scopes closed: the thread is as it was before them.
void EndedAfterScopes() {
  const Recorder recorder;
  {
    const ParkWhenEnded outer;
    { const ParkWhenEnded inner; }
  }
  g_reached.store(true);
  pthread_exit(nullptr);
}

void (*g_body)() = nullptr;

void* ThreadBody(void*) {
  g_body();
  return nullptr;
}

// What becomes of a thread that `body` ends, in a child of its own (parking is for good): 0
// when it parked with no frame unwound, 1 when it unwound and ended, 2 otherwise.
int EndAThread(bool park, void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (park) EnableParkingOfEndedThreads();
    g_body = body;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &ThreadBody, nullptr) != 0) _exit(3);
    while (!g_reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An unwinding thread ends at once; a parked one is still there a second later.
    for (int wait = 0; wait < 100; ++wait) {
      if (pthread_tryjoin_np(thread, nullptr) == 0) _exit(g_unwound.load() ? 1 : 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(g_unwound.load() ? 2 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct Case {
  const char* name;
  bool park;
  void (*body)();
  int expected;
};

TEST(EndedThreadsTest, AThreadEndedInsideAScopeParksOnlyOnceAsked) {
  const Case cases[] = {
      {"parking not asked", false, &EndedInside, 1},
      {"parking asked", true, &EndedInside, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EndAThread(c.park, c.body), c.expected) << c.name;
}

// The inner scope's end leaves the outer one in force, and the outer one's end leaves the
// thread as it was before: it unwinds.
TEST(EndedThreadsTest, ScopesNestAndLeaveTheThreadAsItWas) {
  const Case cases[] = {
      {"in the outer scope, the inner one closed", true, &EndedInOuterScope, 0},
      {"after every scope closed", true, &EndedAfterScopes, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(EndAThread(c.park, c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace mivra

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

void EndedInside() {
  const ParkWhenEnded park;
  const Recorder recorder;
  g_reached.store(true);
  pthread_exit(nullptr);
}

void* ThreadBody(void*) {
  EndedInside();
  return nullptr;
}

// What becomes of a thread ended inside a scope, in a child of its own (parking is for good):
// 0 when it parked with no frame unwound, 1 when it unwound and ended, 2 otherwise.
int EndAThread(bool park) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (park) EnableParkingOfEndedThreads();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &ThreadBody, nullptr) != 0) _exit(3);
    while (!g_reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!park) {
      pthread_join(thread, nullptr);
      _exit(g_unwound.load() ? 1 : 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still there: the thread neither ended nor ran its destructor.
    _exit(!g_unwound.load() && pthread_tryjoin_np(thread, nullptr) == EBUSY ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(EndedThreadsTest, AThreadEndedInsideAScopeParksOnlyOnceAsked) {
  EXPECT_EQ(EndAThread(false), 1);
  EXPECT_EQ(EndAThread(true), 0);
}

TEST(EndedThreadsTest, ScopesNestAndLeaveTheThreadAsItWas) {
  for (int i = 0; i < 3; ++i) {
    std::thread([] {
      const ParkWhenEnded outer;
      { const ParkWhenEnded inner; }
      const ParkWhenEnded again;
    }).join();
  }
  EXPECT_FALSE(IsParkingOfEndedThreadsEnabled());
}

}  // namespace
}  // namespace mivra

#include "mivra/util/task_scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "mivra/testing/child_process.h"

namespace mivra {
namespace {

void* Nothing(void*) { return nullptr; }

// A thread of the C library's default kind starts and ends in the child. The stack cache, which
// after the fork holds the stacks of the parent's threads, is trimmed to its bound (40 MiB) as
// the thread ends: with a stack larger than that, every stack in it is unmapped.
void StartAndEndAThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{48} << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, Nothing, nullptr) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Runs parallel work until a TBB worker has taken part in it: the workers have started.
void StartTbbWorkers() {
  std::atomic<bool> worker_ran{false};
  while (!worker_ran.load()) {
    tbb::parallel_for(0, 64, [&](int) {
      if (tbb::this_task_arena::current_thread_index() > 0) worker_ran.store(true);
      usleep(200);
    });
  }
  // Until they have left the work and sleep: a worker still inside it at the fork would keep
  // the scheduler alive in the child as the hold does.
  usleep(300000);
}

// A child forked once the parent's TBB workers have started ends by exit(), which runs TBB's
// exit handler, after a thread of its own has come and gone.
std::string ChildEnding(bool hold) {
  StartTbbWorkers();
  const pid_t pid = fork();
  if (pid == 0) {
    if (hold) HoldTaskSchedulerForLife();
    StartAndEndAThread();
    exit(0);
  }
  return ChildOutcome(pid);
}

TEST(TaskScheduler, AForkedChildThatHoldsItEndsWithItsOwnStatus) {
  if (ChildEnding(false) == "exit 0") {
    GTEST_SKIP() << "this TBB and C library let such a child end cleanly without the hold";
  }
  for (int run = 0; run < 3; ++run) EXPECT_EQ(ChildEnding(true), "exit 0") << "run " << run;
}

}  // namespace
}  // namespace mivra

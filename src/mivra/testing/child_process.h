// The end of a forked child, for tests that fork: a child blocked on a lock, or in a parallel
// region whose threads it does not have, never exits, so it is waited for a while only.
// Header-only, so that the tests of any area can use it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace mivra {

// "exit N", "signal N", or "hung" for a child still running after `seconds` (then killed).
inline std::string ChildOutcome(pid_t pid, int seconds = 60) {
  int status = 0;
  pid_t done = 0;
  for (int wait = 0; wait < seconds * 100 && done == 0; ++wait) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return "hung";
  }
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// Forks `times` children one after the other, each running `child` and exiting with its result
// (0: all was well), while the parent's other threads go on: "exit 0" when every child did,
// else the first other outcome, with the child's number.
inline std::string OutcomeOfForks(int times, const std::function<int()>& child,
                                  int seconds = 30) {
  for (int i = 0; i < times; ++i) {
    const pid_t pid = fork();
    if (pid == -1) return "fork failed";
    if (pid == 0) _exit(child());
    const std::string outcome = ChildOutcome(pid, seconds);
    if (outcome != "exit 0") return outcome + " (child " + std::to_string(i) + ")";
  }
  return "exit 0";
}

}  // namespace mivra

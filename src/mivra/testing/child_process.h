// The end of a forked child, for tests that fork: a child blocked on a lock, or in a parallel
// region whose threads it does not have, never exits, so it is waited for a while only.
// Header-only, so that the tests of any area can use it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace mivra

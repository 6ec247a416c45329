// A child forked after libtorch's OpenMP threads started in the parent: GNU OpenMP would wait
// forever there for the parent's pool threads, so the child runs libtorch on one thread, with
// the parent's results, and the parent's thread count stays as it was. Not a thread
// sanitizer test (its name keeps it out of that run): GNU OpenMP's synchronisation is invisible
// to the sanitizer, which also refuses threads started in a child of a threaded process.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <torch/torch.h>
#include <unistd.h>

#include <string>

#include "mivra/network/pass_memory.h"

namespace mivra {
namespace {

// Exit code of the child's first failed check; 0 when its ops ran on one thread and agree.
int ChildChecks(const torch::Tensor& x, const torch::Tensor& expected) {
  EnterTorchWork();
  if (!TorchOnOneThread()) return 10;
  if (at::get_num_threads() != 1) return 11;
  if (!torch::equal((x * 2).sum(1), expected)) return 12;
  return 0;
}

TEST(OpenMpChild, AChildForkedAfterParallelOpsRunsThemOnOneThread) {
  const int threads = at::get_num_threads();
  if (threads < 2) GTEST_SKIP() << "libtorch runs on one thread here: no team to inherit";
  const torch::Tensor x = torch::arange(1 << 22, torch::kFloat32).reshape({4096, 1024});
  EnterTorchWork();
  const torch::Tensor expected = (x * 2).sum(1);  // large enough for a parallel region
  ASSERT_FALSE(TorchOnOneThread());

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(ChildChecks(x, expected));
  int status = 0;
  pid_t done = 0;
  for (int wait = 0; wait < 6000 && done == 0; ++wait) {  // a hung child: a minute at most
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string outcome = done == 0              ? "hung"
                              : WIFEXITED(status)    ? "exit " + std::to_string(WEXITSTATUS(status))
                                                     : "signal " + std::to_string(WTERMSIG(status));
  EXPECT_EQ(outcome, "exit 0");
  EXPECT_EQ(at::get_num_threads(), threads);
  EXPECT_FALSE(TorchOnOneThread());
}

}  // namespace
}  // namespace mivra

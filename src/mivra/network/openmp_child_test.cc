// A child forked after libtorch's OpenMP threads started in the parent: GNU OpenMP would wait
// forever there for the parent's pool threads, so the child runs libtorch on one thread, with
// the parent's results, and the parent's thread count stays as it was. Not a thread
// sanitizer test (its name keeps it out of that run): GNU OpenMP's synchronisation is invisible
// to the sanitizer, which also refuses threads started in a child of a threaded process.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include "mivra/network/torch_fork.h"
#include "mivra/testing/child_process.h"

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
  EXPECT_EQ(ChildOutcome(pid), "exit 0");
  EXPECT_EQ(at::get_num_threads(), threads);
  EXPECT_FALSE(TorchOnOneThread());
}

}  // namespace
}  // namespace mivra

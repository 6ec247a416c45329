// A process forked while a pass is open, whatever the pass's other threads are doing at that
// moment: the child starts on libtorch's default allocator with nothing of the pass.
#include <c10/core/CPUAllocator.h>
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "mivra/network/pass_memory.h"
#include "mivra/testing/child_process.h"
#include "mivra/util/fork_registry.h"

namespace mivra {
namespace {

constexpr size_t kBlock = size_t{4} << 20;  // large enough to be kept when freed in a pass

// Made and written without a tensor op: the child starts no thread (no OpenMP team).
torch::Tensor Filled(int value) {
  torch::Tensor t = torch::empty({static_cast<int64_t>(kBlock)}, torch::kUInt8);
  std::memset(t.data_ptr(), value, kBlock);
  return t;
}

bool OnTheDefault() { return c10::GetCPUAllocator() == c10::GetDefaultCPUAllocator(); }

// Runs in the child; the exit code names the first check that failed.
int ChildChecks(std::optional<PassMemoryScope>& inherited, torch::Tensor& from_the_pass) {
  if (!OnTheDefault()) return 10;
  if (CurrentPassMemory().installed || CurrentPassMemory().kept_bytes != 0) return 11;
  from_the_pass = torch::Tensor();  // a block of the parent's pass: freed, not kept
  if (CurrentPassMemory().kept_bytes != 0) return 12;
  {
    PassMemoryScope own;  // the pool's lock can be taken, and reuse starts afresh
    if (!CurrentPassMemory().installed) return 13;
    inherited.reset();  // the pass this thread had open in the parent does not close this one
    if (!CurrentPassMemory().installed) return 14;
    Filled(1);
    if (CurrentPassMemory().kept_bytes < kBlock) return 15;
  }
  if (!OnTheDefault() || CurrentPassMemory().installed || CurrentPassMemory().kept_bytes != 0) {
    return 16;
  }
  return 0;
}

// A member of the fork registry that notes, in its child handler, whether the child is back on
// libtorch's default allocator by then.
class AllocatorInTheChild final : public ForkAware {
 public:
  AllocatorInTheChild() { JoinForkRegistry(); }
  ~AllocatorInTheChild() { LeaveForkRegistry(); }
  bool on_the_default = false;

  void BeforeFork() override {}
  void AfterForkParent() override {}
  void AfterForkChild() override { on_the_default = OnTheDefault(); }
};

// The pass memory's child handler runs before every other member's, whichever joined the
// registry first: their child handlers may free and allocate tensors, and must find the default
// allocator in place. (The first test of this file: the member joins before the pass memory
// does.)
TEST(PassMemoryFork, OtherMembersChildHandlersFindTheDefaultAllocator) {
  AllocatorInTheChild member;
  {
    PassMemoryScope scope;
    Filled(4);
    ASSERT_TRUE(CurrentPassMemory().installed);
    EXPECT_EQ(OutcomeOfForks(1, [&] { return member.on_the_default ? 0 : 1; }), "exit 0");
  }
}

TEST(PassMemoryFork, AChildForkedDuringAPassStartsOnTheDefaultAllocator) {
  c10::Allocator* before = c10::GetCPUAllocator();
  std::optional<PassMemoryScope> scope(std::in_place);
  torch::Tensor from_the_pass = Filled(2);
  Filled(3);
  ASSERT_TRUE(CurrentPassMemory().installed);
  ASSERT_GE(CurrentPassMemory().kept_bytes, kBlock);

  // Another thread of the pass allocates and frees all the time (blocks taken and kept
  // again, untouched): many of the forks happen while it holds the pool's lock.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      torch::Tensor a = torch::empty({static_cast<int64_t>(kBlock)}, torch::kUInt8);
      torch::Tensor b = torch::empty({static_cast<int64_t>(kBlock) * 2}, torch::kUInt8);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) _exit(ChildChecks(scope, from_the_pass));
    const std::string outcome = ChildOutcome(pid);
    EXPECT_EQ(outcome, "exit 0") << "child " << i;
    if (outcome != "exit 0") break;
  }
  stop = true;
  churn.join();

  // The parent's pass goes on as it was.
  EXPECT_TRUE(CurrentPassMemory().installed);
  EXPECT_EQ(static_cast<const uint8_t*>(from_the_pass.data_ptr())[kBlock - 1], 2);
  from_the_pass = torch::Tensor();
  EXPECT_GE(CurrentPassMemory().kept_bytes, kBlock);
  scope.reset();
  EXPECT_EQ(c10::GetCPUAllocator(), before);
  EXPECT_FALSE(CurrentPassMemory().installed);
  EXPECT_EQ(CurrentPassMemory().kept_bytes, 0u);
}

}  // namespace
}  // namespace mivra

#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <opencv2/core.hpp>

#include "mivra/network/banded.h"
#include "mivra/network/config.h"
#include "mivra/network/hrnet.h"
#include "mivra/network/inference.h"
#include "mivra/network/pass_memory.h"
#include "mivra/network/state_dict.h"
#include "mivra/network/tiny_config_for_tests.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"

namespace mivra {
namespace {

bool HasKey(const NamedTensors& state, const std::string& key) {
  return std::any_of(state.begin(), state.end(), [&](const auto& e) { return e.first == key; });
}

TEST(Network, EmptySlotsKeepTheirPositions) {
  HighResolutionNet net(TinyConfig());
  const NamedTensors state = StateDict(net);
  // Branches that keep their width pass through: no transition entry 0 or 1 in stage 3,
  // and the new branch still sits at position 2.
  EXPECT_TRUE(HasKey(state, "transition2.2.0.0.weight"));
  EXPECT_FALSE(HasKey(state, "transition2.0.0.weight"));
  EXPECT_FALSE(HasKey(state, "stage3.0.fuse_layers.1.1.0.weight"));
  EXPECT_TRUE(HasKey(state, "stage3.0.fuse_layers.2.0.1.1.bias"));
  EXPECT_TRUE(HasKey(state, "head.0.3.bias"));
  EXPECT_EQ(state.front().first, "conv1.weight");
  EXPECT_EQ(state[1].first, "bn1.weight");
  EXPECT_EQ(state[5].first, "bn1.num_batches_tracked");
}

TEST(Network, ForwardGivesSoftmaxMapsAtHalfSize) {
  torch::manual_seed(0);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  net->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor maps = net->forward(torch::rand({2, 3, 36, 52}));
  EXPECT_EQ(maps.sizes(), (std::vector<int64_t>{2, 5, 18, 26}));
  EXPECT_TRUE(torch::allclose(maps.sum(1), torch::ones({2, 18, 26}), 1e-5, 1e-5));
}

TEST(Network, BranchCheckNamesTheFirstMismatch) {
  try {
    CheckBranches(3, 3, 4, 2);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "NUM_BRANCHES(3) <> NUM_CHANNELS(4)");
  }
}

TEST(Network, OversizedConfigurationIsRefusedBeforeAllocation) {
  NetConfig config = TinyConfig();
  config.stages[2].num_channels = {4000, 4000, 4000, 4000};
  config.stages[2].num_blocks = {60, 60, 60, 60};
  config.stages[2].num_modules = 60;
  EXPECT_NO_THROW(CheckStageBounds(config.stages[2], "STAGE4"));
  EXPECT_THROW(CheckNetBounds(config), ValueError);
}

TEST(Inference, DecodeComparesFloat32Scores) {
  torch::Tensor peaks = torch::zeros({1, 3, 1, 3});
  peaks[0][0][0][2] = 0.1f;
  peaks[0][1][0][2] = std::nextafter(0.1f, 1.0f);
  peaks[0][2][0][2] = NAN;
  peaks[0][1][0][0] = 480;
  auto frames = DecodePeaks(peaks, 0.1, 960, 540, 1);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].channel, 2);
  EXPECT_EQ(frames[0][0].x, 0.5);
  EXPECT_EQ(*MapChannel(57), 22);
  EXPECT_FALSE(MapChannel(12).has_value());
}

// The forward pass asks for stop requests between its layers: a request at any of its
// checks ends the pass there, with Interrupted.
int g_checks = 0;
int g_stop_at = 0;
bool CountingProbe() { return ++g_checks == g_stop_at; }

TEST(Network, ForwardStopsAtAnyCheckBetweenLayers) {
  HighResolutionNet net(TinyConfig());
  net.eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor input = torch::rand({1, 3, 64, 64});
  SetInterruptionProbe(&CountingProbe);
  g_checks = 0;
  g_stop_at = -1;
  net.forward(input);
  const int checks_per_pass = g_checks;
  EXPECT_GT(checks_per_pass, 20);  // stem, every block and fuse row, the head
  for (int stop_at : {1, checks_per_pass / 2, checks_per_pass}) {
    g_checks = 0;
    g_stop_at = stop_at;
    EXPECT_THROW(net.forward(input), Interrupted) << stop_at;
    EXPECT_EQ(g_checks, stop_at);
  }
  SetInterruptionProbe(nullptr);
}


// Memory reuse across a pass: the same results as the plain allocation path, and nothing
// left behind (the allocator back to libtorch's default, no kept memory), also after a pass
// that throws.
std::vector<cv::Mat> Frames(int n) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < n; ++i) {
    frames.emplace_back(720, 1280, CV_8UC3);
    cv::randu(frames.back(), 0, 256);
  }
  return frames;
}

void ExpectRestored(c10::Allocator* before) {
  EXPECT_EQ(c10::GetCPUAllocator(), before);
  const PassMemoryState state = CurrentPassMemory();
  EXPECT_FALSE(state.installed);
  EXPECT_EQ(state.kept_bytes, 0u);
}

TEST(PassMemory, ReuseGivesTheSameResultsAndLeavesNothingBehind) {
  torch::manual_seed(0);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  net->eval();
  c10::Allocator* before = c10::GetCPUAllocator();
  const std::vector<cv::Mat> frames = Frames(2);
  const torch::Tensor input = torch::rand({1, 3, 256, 512});

  SetPassMemoryReuse(false);
  const auto plain = InferenceBatch(frames, *net, 0.0, 1);
  torch::Tensor plain_maps;
  {
    c10::InferenceMode inference;
    plain_maps = net->forward(input);
  }
  SetPassMemoryReuse(true);
  const size_t reused = CurrentPassMemory().reused_blocks;
  const auto reusing = InferenceBatch(frames, *net, 0.0, 1);
  EXPECT_GT(CurrentPassMemory().reused_blocks, reused);  // later chunks took kept blocks
  ExpectRestored(before);
  ASSERT_EQ(reusing.size(), plain.size());
  for (size_t f = 0; f < plain.size(); ++f) {
    ASSERT_EQ(reusing[f].size(), plain[f].size());
    for (size_t c = 0; c < plain[f].size(); ++c) {
      EXPECT_EQ(reusing[f][c].channel, plain[f][c].channel);
      EXPECT_EQ(reusing[f][c].x, plain[f][c].x);
      EXPECT_EQ(reusing[f][c].y, plain[f][c].y);
      EXPECT_EQ(reusing[f][c].p, plain[f][c].p);
    }
  }
  // The maps themselves, bit for bit, from blocks that held the previous pass's values.
  {
    PassMemoryScope scope;
    EXPECT_TRUE(CurrentPassMemory().installed);
    c10::InferenceMode inference;
    net->forward(input);
    EXPECT_GT(CurrentPassMemory().kept_bytes, 0u);
    EXPECT_TRUE(torch::equal(net->forward(input), plain_maps));
  }
  ExpectRestored(before);
}

TEST(PassMemory, BlocksOutliveTheirPassAndPassesThatThrowReleaseEverything) {
  c10::Allocator* before = c10::GetCPUAllocator();
  const int64_t n = 1 << 20;  // 4 MiB of floats: a block that is kept
  torch::Tensor outside = torch::full({n}, 1.0f);
  torch::Tensor kept_after;
  {
    PassMemoryScope scope;
    {
      PassMemoryScope nested;  // a second pass at the same time keeps the first one's memory
    }
    EXPECT_TRUE(CurrentPassMemory().installed);
    outside = torch::Tensor();  // made before the pass: back to the default allocator
    EXPECT_EQ(CurrentPassMemory().kept_bytes, 0u);
    torch::Tensor inside = torch::full({n}, 2.0f);
    inside = torch::Tensor();
    EXPECT_GE(CurrentPassMemory().kept_bytes, static_cast<size_t>(n) * 4);
    kept_after = torch::full({n}, 3.0f);  // takes the kept block and outlives the pass
  }
  ExpectRestored(before);
  EXPECT_EQ(kept_after.sum().item<float>(), 3.0f * n);
  kept_after = torch::Tensor();
  ExpectRestored(before);

  torch::manual_seed(0);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  net->eval();
  std::vector<cv::Mat> frames = Frames(2);
  frames[1] = cv::Mat(720, 1280, CV_32FC3, cv::Scalar(0));  // refused in the second chunk
  EXPECT_THROW(InferenceBatch(frames, *net, 0.1, 1), ValueError);
  ExpectRestored(before);
  SetInterruptionProbe(&CountingProbe);
  g_checks = 0;
  g_stop_at = 40;  // in the second chunk
  EXPECT_THROW(InferenceBatch(Frames(2), *net, 0.1, 1), Interrupted);
  SetInterruptionProbe(nullptr);
  ExpectRestored(before);
}

// Whether the mapping that holds `address` is to be backed by huge pages (/proc/self/smaps).
bool AdvisedHuge(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) == 2) {  // a mapping
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// A fresh block of a pass that spans a whole huge page is asked to be backed by huge pages,
// whether it is a mapping of its own or lies in the C library's heap: the pass faults it in
// 2 MiB at a time.
TEST(PassMemory, FreshBlocksThatSpanAHugePageAskForHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages here";
  }
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  PassMemoryScope scope;
  for (const int64_t mib : {4, 8, 24, 40}) {
    const torch::Tensor block = torch::empty({mib << 20}, torch::kUInt8);
    const uintptr_t first_whole = (reinterpret_cast<uintptr_t>(block.data_ptr()) + kHuge - 1) &
                                  ~(kHuge - 1);
    EXPECT_TRUE(AdvisedHuge(reinterpret_cast<const void*>(first_whole))) << mib << " MiB";
  }
}

// ---------------------------------------------------------------------------------------
// The pass in bands on the module's loops

// Bit for bit, with the same layout.
void ExpectSame(const torch::Tensor& got, const torch::Tensor& want, const std::string& what) {
  EXPECT_EQ(got.sizes(), want.sizes()) << what;
  EXPECT_EQ(got.strides(), want.strides()) << what;
  EXPECT_TRUE(torch::equal(got, want)) << what;
}

// The batch normalisation statistics away from their initial values, so that a step that
// loses them shows.
void Disturb(torch::nn::Module& module) {
  torch::NoGradGuard no_grad;
  for (auto& buffer : module.named_buffers()) {
    if (buffer.key().find("running_var") != std::string::npos) buffer.value().uniform_(0.5, 1.5);
    if (buffer.key().find("running_mean") != std::string::npos) buffer.value().uniform_(-0.2, 0.2);
  }
  for (auto& parameter : module.named_parameters()) {
    if (parameter.key().find("bias") != std::string::npos) parameter.value().uniform_(-0.1, 0.1);
  }
}

// The whole network in bands, on its first run (the checks) and its next, at libtorch's
// default thread count and at one thread, gives the maps of the plain pass; and the bands
// were used.
TEST(Banded, NetworkPassEqualsThePlainPassAtEveryThreadCount) {
  torch::manual_seed(3);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  Disturb(*net);
  net->eval();
  c10::InferenceMode inference;
  const torch::Tensor input =
      torch::rand({2, 3, 200, 328}).contiguous(torch::MemoryFormat::ChannelsLast);
  const torch::Tensor plain = net->forward(input);
  const int threads = at::get_num_threads();
  for (int count : {threads, 1}) {
    at::set_num_threads(count);
    for (int run = 0; run < 2; ++run) {
      BandedPass bands;
      ExpectSame(net->forward(input), plain, "threads " + std::to_string(count));
    }
  }
  at::set_num_threads(threads);
  const BandChecks checks = CurrentBandChecks();
  EXPECT_GT(checks.agreed, 5u);
  EXPECT_EQ(checks.differed, 0u);
}

// One convolution step in bands against the same step whole: strides, paddings and kernels
// that put the bands' edges everywhere, with and without the batch normalisation and ReLU.
TEST(Banded, ConvolutionStepsEqualTheWholeStep) {
  struct Case {
    int64_t in, out, kernel, stride, padding, height, width;
    bool bias, bn, relu;
  };
  const Case cases[] = {
      {3, 16, 3, 2, 1, 101, 160, false, true, true},  // odd height, stride 2
      {16, 16, 3, 1, 1, 64, 96, false, true, false},
      {16, 32, 1, 1, 0, 57, 96, true, false, false},   // 1x1: no halo
      {8, 8, 5, 1, 2, 63, 64, false, true, true},      // two rows of halo
      {8, 8, 3, 2, 0, 66, 64, true, false, true},      // no padding
      {8, 8, 3, 1, 1, 3, 512, false, false, false},    // fewer rows than a band wants
  };
  c10::InferenceMode inference;
  for (const Case& c : cases) {
    torch::manual_seed(static_cast<uint64_t>(c.height));
    torch::nn::Conv2d conv(torch::nn::Conv2dOptions(c.in, c.out, c.kernel)
                               .stride(c.stride).padding(c.padding).bias(c.bias));
    torch::nn::BatchNorm2d bn(c.out);
    Disturb(*bn);
    bn->eval();
    const std::string what = "kernel " + std::to_string(c.kernel) + " stride " +
                             std::to_string(c.stride) + " rows " + std::to_string(c.height);
    for (int64_t samples : {1, 3}) {
      const torch::Tensor x = torch::randn({samples, c.in, c.height, c.width})
                                  .contiguous(torch::MemoryFormat::ChannelsLast);
      auto* norm = c.bn ? bn.get() : nullptr;
      const torch::Tensor whole = ConvBnRelu(*conv, norm, c.relu, x);
      for (int run = 0; run < 2; ++run) {
        BandedPass bands;
        ExpectSame(ConvBnRelu(*conv, norm, c.relu, x), whole, what);
      }
    }
  }
  EXPECT_EQ(CurrentBandChecks().differed, 0u);
}

}  // namespace
}  // namespace mivra

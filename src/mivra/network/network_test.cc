#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <opencv2/core.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "mivra/network/banded.h"
#include "mivra/network/config.h"
#include "mivra/network/hrnet.h"
#include "mivra/network/inference.h"
#include "mivra/network/pass_memory.h"
#include "mivra/network/state_dict.h"
#include "mivra/network/tiny_config_for_tests.h"
#include "mivra/testing/child_process.h"
#include "mivra/util/errors.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"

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

// A member of the fork registry may free a tensor into the pass memory under its own lock
// (fork_registry.h), in the build that checks the lock rule too: the deleter reaches the pool,
// made long before, and that is no making. Run in a child, as a throw inside the deleter would
// end the process.
TEST(PassMemory, ATensorFreedUnderAMembersLockGoesBackQuietly) {
  EXPECT_EQ(OutcomeOfForks(1, [] {
              ForkSafeMutex member;
              PassMemoryScope scope;
              if (!CurrentPassMemory().installed) return 2;
              // 4 MiB: a kept block. Not filled: an op's parallel region would wait for ever
              // in a child forked after libtorch's OpenMP threads started.
              torch::Tensor block = torch::empty({1 << 20});
              {
                std::lock_guard<ForkSafeMutex> lock(member);
                block = torch::Tensor();
              }
              return CurrentPassMemory().kept_bytes > 0 ? 0 : 3;
            }),
            "exit 0");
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
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  EXPECT_EQ(got.strides(), want.strides()) << what;
  ASSERT_EQ(got.scalar_type(), want.scalar_type()) << what;
  const torch::Tensor a = got.contiguous();
  const torch::Tensor b = want.contiguous();
  EXPECT_EQ(std::memcmp(a.data_ptr(), b.data_ptr(), a.nbytes()), 0) << what;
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

// The counts of CurrentBandChecks() since the fixture's start; the hooks and the core count
// back to normal at its end.
// At four libtorch threads, whatever the machine's default: at one thread libtorch runs a 1x1
// convolution of a small batch without oneDNN (so not in bands), and a default of 1, 2, 3 or 5
// would be one of the contexts that the tests set.
class Banded : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = CurrentBandChecks();
    default_threads_ = at::get_num_threads();
    at::set_num_threads(4);
  }
  void TearDown() override {
    SetBandedTestHooks({});
    OverrideAvailableCores(0);
    at::set_num_threads(default_threads_);
  }
  BandChecks Since() const {
    BandChecks now = CurrentBandChecks();
    now.agreed -= start_.agreed;
    now.differed -= start_.differed;
    now.failed -= start_.failed;
    now.banded_steps -= start_.banded_steps;
    return now;
  }
  void ExpectSince(size_t agreed, size_t differed, size_t banded_steps) const {
    const BandChecks checks = Since();
    EXPECT_EQ(checks.agreed, agreed);
    EXPECT_EQ(checks.differed, differed);
    EXPECT_EQ(checks.banded_steps, banded_steps);
  }

 private:
  BandChecks start_;
  int default_threads_ = 0;
};

// The whole network in bands, on its first run (the checks) and its next, at libtorch's
// default thread count and at one thread, at several batch sizes, gives the maps of the plain
// pass at that thread count; and the bands were used. (The head's softmax over channels gives
// other bits at another batch size, thread count or row count.)
TEST_F(Banded, NetworkPassEqualsThePlainPassAtEveryThreadCount) {
  torch::manual_seed(3);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  Disturb(*net);
  net->eval();
  c10::InferenceMode inference;
  const torch::Tensor input =
      torch::rand({3, 3, 200, 328}).contiguous(torch::MemoryFormat::ChannelsLast);
  const int threads = at::get_num_threads();
  for (int64_t samples : {2, 1, 3}) {
    const torch::Tensor x = input.narrow(0, 0, samples);
    for (int count : {threads, 1}) {
      at::set_num_threads(count);
      const torch::Tensor plain = net->forward(x);
      for (int run = 0; run < 2; ++run) {
        BandedPass bands;
        ExpectSame(net->forward(x), plain,
                   "samples " + std::to_string(samples) + " threads " + std::to_string(count));
      }
    }
    at::set_num_threads(threads);
  }
  const BandChecks checks = Since();
  EXPECT_GT(checks.agreed, 5u);
  EXPECT_GT(checks.banded_steps, checks.agreed);
}

// One convolution step in bands against the same step whole: strides, paddings, dilations
// and kernels that put the bands' edges everywhere, with and without the batch normalisation
// and ReLU, on one and two cores (interior band edges on any machine). Every case runs in
// bands, checked the first time and trusted the second; also where libtorch's default count
// is one thread and the host's is more (the 1x1 convolution then runs as the host's count
// picks, not as one thread would).
TEST_F(Banded, ConvolutionStepsEqualTheWholeStep) {
  struct Case {
    int64_t in, out, kernel, stride, pad_rows, pad_cols, dilation_cols, height, width;
    bool bias, bn, relu;
  };
  const Case cases[] = {
      {3, 16, 3, 2, 1, 1, 1, 101, 160, false, true, true},  // odd height, stride 2
      {16, 16, 3, 1, 1, 1, 1, 64, 96, false, true, false},
      {16, 32, 1, 1, 0, 0, 1, 57, 96, true, false, false},  // 1x1: no halo
      {8, 8, 5, 1, 2, 2, 1, 63, 64, false, true, true},     // two rows of halo
      {8, 8, 3, 2, 0, 0, 1, 66, 64, true, false, true},     // no padding
      {8, 8, 3, 1, 1, 1, 1, 9, 512, false, false, false},   // few rows: one band each
      {8, 8, 3, 1, 1, 0, 1, 40, 72, false, true, true},     // padding (1, 0)
      {8, 8, 3, 1, 1, 1, 2, 40, 72, true, false, true},     // dilation (1, 2)
  };
  c10::InferenceMode inference;
  for (const auto& [cores, default_threads] : {std::pair<size_t, int>{1, 0}, {2, 0}, {2, 1}}) {
    SetBandedTestHooks({0, false, 0, default_threads});
    OverrideAvailableCores(cores);
    for (const Case& c : cases) {
      torch::manual_seed(static_cast<uint64_t>(c.height));
      torch::nn::Conv2d conv(torch::nn::Conv2dOptions(c.in, c.out, c.kernel)
                                 .stride(c.stride)
                                 .padding(torch::ExpandingArray<2>({c.pad_rows, c.pad_cols}))
                                 .dilation(torch::ExpandingArray<2>({1, c.dilation_cols}))
                                 .bias(c.bias));
      torch::nn::BatchNorm2d bn(c.out);
      Disturb(*bn);
      bn->eval();
      const std::string what = "kernel " + std::to_string(c.kernel) + " stride " +
                               std::to_string(c.stride) + " rows " + std::to_string(c.height) +
                               " cores " + std::to_string(cores) + " pad " +
                               std::to_string(c.pad_cols) + " dil " +
                               std::to_string(c.dilation_cols) + " default threads " +
                               std::to_string(default_threads);
      for (int64_t samples : {1, 3}) {
        const torch::Tensor x = torch::randn({samples, c.in, c.height, c.width})
                                    .contiguous(torch::MemoryFormat::ChannelsLast);
        auto* norm = c.bn ? bn.get() : nullptr;
        const torch::Tensor whole = ConvBnRelu(*conv, norm, c.relu, x);
        for (int run = 0; run < 2; ++run) {
          const size_t before = CurrentBandChecks().banded_steps;
          BandedPass bands;
          ExpectSame(ConvBnRelu(*conv, norm, c.relu, x), whole, what);
          EXPECT_EQ(CurrentBandChecks().banded_steps, before + 1) << what << " samples " << samples;
        }
      }
    }
  }
  EXPECT_EQ(Since().differed, 0u);
}

// Options the shapes do not show are keys of their own: a convolution with padding (1, 0) or
// dilation (1, 2), or whose input is in another memory format, after one of (1, 1) on the
// same input and weight shapes, is checked again.
TEST_F(Banded, EveryOptionOfAConvolutionIsItsOwnCheck) {
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 0});
  const torch::Tensor x =
      torch::randn({2, 8, 48, 66}).contiguous(torch::MemoryFormat::ChannelsLast);
  const auto make = [](int64_t pad_cols, int64_t dilation_cols) {
    torch::manual_seed(5);
    return torch::nn::Conv2d(torch::nn::Conv2dOptions(8, 8, 3)
                                 .padding(torch::ExpandingArray<2>({1, pad_cols}))
                                 .dilation(torch::ExpandingArray<2>({1, dilation_cols}))
                                 .bias(false));
  };
  struct Variant {
    const char* what;
    torch::nn::Conv2d conv;
    torch::Tensor input;
  };
  Variant variants[] = {
      {"padding (1, 1)", make(1, 1), x},
      {"padding (1, 0)", make(0, 1), x},
      {"dilation (1, 2)", make(1, 2), x},
      {"contiguous input", make(1, 1), x.contiguous()},
  };
  for (Variant& v : variants) {
    const torch::Tensor whole = ConvBnRelu(*v.conv, nullptr, true, v.input);
    const size_t checked = Since().agreed;
    BandedPass bands;
    ExpectSame(ConvBnRelu(*v.conv, nullptr, true, v.input), whole, v.what);
    EXPECT_EQ(Since().agreed, checked + 1) << v.what;
  }
}

// A per-pixel step whose bands give other bits than the whole: a zero of the other sign
// (equal as a number), and one that gives NaN in both (unequal as a number, equal bits).
TEST_F(Banded, TheCheckComparesBits) {
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 0});
  const torch::Tensor x = torch::rand({2, 4, 32, 40});
  const auto signed_zero = [](const std::vector<torch::Tensor>& v) {
    return torch::zeros_like(v[0]) * (v[0].size(2) == 32 ? 1.0 : -1.0);
  };
  const auto nan = [](const std::vector<torch::Tensor>& v) {
    return v[0] * std::numeric_limits<float>::quiet_NaN();
  };
  const torch::Tensor plus_zero = signed_zero({x});
  {
    BandedPass bands;
    ExpectSame(MapRows("signed zero", {}, {x}, {1}, 1, signed_zero), plus_zero, "signed zero");
  }
  EXPECT_EQ(Since().differed, 1u);
  const torch::Tensor nans = nan({x});
  for (int run = 0; run < 2; ++run) {
    BandedPass bands;
    ExpectSame(MapRows("nan", {}, {x}, {1}, 1, nan), nans, "nan");
  }
  ExpectSince(1, 1, 2);
}

// A step whose check finds its bands different gives the whole step's values, and runs whole
// from then on without another check.
TEST_F(Banded, AStepWhoseBandsDifferRunsWholeFromThenOn) {
  c10::InferenceMode inference;
  torch::manual_seed(9);
  torch::nn::Conv2d conv(torch::nn::Conv2dOptions(6, 6, 3).padding(1).bias(false));
  const torch::Tensor x = torch::randn({2, 6, 37, 45}).contiguous(torch::MemoryFormat::ChannelsLast);
  const torch::Tensor whole = ConvBnRelu(*conv, nullptr, false, x);
  for (int run = 0; run < 3; ++run) {
    SetBandedTestHooks({0, run == 0, 0});
    BandedPass bands;
    ExpectSame(ConvBnRelu(*conv, nullptr, false, x), whole, "run " + std::to_string(run));
  }
  ExpectSince(0, 1, 0);
}

// Only running out of memory is a check that cannot complete, and it leaves the key to be
// checked again later: the call goes on (without memory for the whole step, in bands; in a
// band, whole), and once the failures pass the step is checked. Any other failure reaches the
// caller, and the next call checks the step. Each case fails in its first three checks.
TEST_F(Banded, OnlyRunningOutOfMemoryLetsACheckFailAndTheStepIsCheckedAgain) {
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 0});
  const torch::Tensor x = torch::rand({2, 3, 30, 20});
  enum Kind { kBadAlloc, kAllocator, kOther };
  struct Case {
    const char* name;
    bool in_whole;  // the sample run whole, else a band
    Kind kind;
  };
  const Case cases[] = {
      {"bad_alloc whole", true, kBadAlloc},   {"bad_alloc band", false, kBadAlloc},
      {"allocator whole", true, kAllocator},  {"allocator band", false, kAllocator},
      {"other error whole", true, kOther},    {"other error band", false, kOther},
  };
  for (const Case& c : cases) {
    int checks = 0;  // the sample run whole starts each check
    const auto step = [&](const std::vector<torch::Tensor>& v) {
      const bool sample = v[0].size(0) == 1 && v[0].size(2) == 30;
      if (sample) ++checks;
      if (checks <= 3 && (c.in_whole ? sample : v[0].size(2) != 30)) {
        if (c.kind == kBadAlloc) throw std::bad_alloc();
        if (c.kind == kAllocator) torch::empty({int64_t{1} << 50}, torch::kUInt8);
        throw std::runtime_error("not memory");
      }
      return v[0] + 1;
    };
    const BandChecks before = CurrentBandChecks();
    int thrown = 0;
    for (int run = 0; run < 16; ++run) {
      BandedPass bands;
      if (c.kind == kOther && checks < 3) {
        EXPECT_THROW(MapRows(c.name, {}, {x}, {1}, 1, step), std::runtime_error) << c.name;
        ++thrown;
        continue;
      }
      ExpectSame(MapRows(c.name, {}, {x}, {1}, 1, step), x + 1, c.name);
    }
    const BandChecks after = CurrentBandChecks();
    EXPECT_EQ(checks, 4) << c.name;
    EXPECT_EQ(thrown, c.kind == kOther ? 3 : 0) << c.name;
    EXPECT_EQ(after.failed - before.failed, c.kind == kOther ? 0u : 3u) << c.name;
    EXPECT_EQ(after.agreed - before.agreed, 1u) << c.name;
  }
}

// More keys than the verdicts kept: the oldest are dropped (checked again when they come
// back), and every result is the whole step's.
TEST_F(Banded, TheVerdictsAreBounded) {
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 4});
  const size_t kept = CurrentBandChecks().kept;
  const auto step = [](const std::vector<torch::Tensor>& v) { return v[0] * 2 + 1; };
  for (int round = 0; round < 2; ++round) {
    for (int64_t width = 10; width < 22; ++width) {
      const torch::Tensor x = torch::rand({1, 3, 16, width});
      BandedPass bands;
      ExpectSame(MapRows("bounded", {}, {x}, {1}, 1, step), step({x}),
                 "width " + std::to_string(width));
      EXPECT_LE(CurrentBandChecks().kept, kept + 4);
    }
  }
  EXPECT_EQ(Since().agreed, 24u);
}

// The verdicts of one context (thread count, float mode) outlast the keys of passes in
// others: after many keys at 1, 2, 3 and 5 threads, more than a context keeps, a step at
// the default count runs in bands without another check.
TEST_F(Banded, PassesInOtherContextsDoNotEvictAContextsVerdicts) {
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 4});
  const auto step = [](const std::vector<torch::Tensor>& v) { return v[0] * 3 - 1; };
  const torch::Tensor x = torch::rand({2, 3, 16, 9});
  const int threads = at::get_num_threads();
  for (int count : {threads, 1, 2, 3, 5, threads}) {
    at::set_num_threads(count);
    for (int64_t width = 10; width < (count == threads ? 11 : 16); ++width) {
      const torch::Tensor y = width == 10 ? x : torch::rand({2, 3, 16, width});
      BandedPass bands;
      ExpectSame(MapRows("contexts", {}, {y}, {1}, 1, step), step({y}), "count " + std::to_string(count));
    }
  }
  at::set_num_threads(threads);
  EXPECT_EQ(Since().agreed, 1u + 4 * 6);
}

// Everything that decides a step's values is in its key. Two networks that differ in their
// keypoint count alone: with every step of the first found different, the second's head is
// checked on its own.
TEST_F(Banded, HeadsOfDifferentKeypointCountsAreCheckedApart) {
  c10::InferenceMode inference;
  const torch::Tensor x = torch::rand({2, 3, 64, 96}).contiguous(torch::MemoryFormat::ChannelsLast);
  NetConfig config = TinyConfig();
  torch::manual_seed(4);
  auto first = MakeNetwork(config, HeadActivation::kSoftmax);
  config.num_joints = 7;
  auto second = MakeNetwork(config, HeadActivation::kSoftmax);
  for (auto* net : {first.get(), second.get()}) {
    Disturb(*net);
    net->eval();
  }
  const torch::Tensor plain_first = first->forward(x);
  const torch::Tensor plain_second = second->forward(x);
  SetBandedTestHooks({0, true, 0});
  {
    BandedPass bands;
    ExpectSame(first->forward(x), plain_first, "first");
  }
  const size_t agreed = Since().agreed;
  SetBandedTestHooks({0, false, 0});
  {
    BandedPass bands;
    ExpectSame(second->forward(x), plain_second, "second");
  }
  EXPECT_EQ(Since().agreed, agreed + 1);
}

// The calling thread's float mode decides values (flush-to-zero, denormals-are-zero): each
// mode is checked on its own, and the bands compute in it.
TEST_F(Banded, EveryFloatModeIsItsOwnCheck) {
#if defined(__x86_64__) || defined(__i386__)
  c10::InferenceMode inference;
  SetBandedTestHooks({0, false, 0});
  const torch::Tensor x = torch::rand({2, 3, 24, 40}) * 1e-39f;  // subnormal
  const auto step = [](const std::vector<torch::Tensor>& v) { return v[0] * 0.75f; };
  const unsigned saved = _mm_getcsr();
  for (unsigned mode : {0u, 0x8000u, 0x0040u, 0x8040u}) {  // none, FTZ, DAZ, both
    _mm_setcsr((saved & ~0x8040u) | mode);
    const torch::Tensor whole = step({x});
    const size_t agreed = Since().agreed;
    for (int run = 0; run < 2; ++run) {
      BandedPass bands;
      ExpectSame(MapRows("float mode", {}, {x}, {1}, 1, step), whole, "mode " + std::to_string(mode));
    }
    EXPECT_EQ(Since().agreed, agreed + 1) << mode;
  }
  _mm_setcsr(saved);
#else
  GTEST_SKIP() << "no float mode bits on this machine";
#endif
}

}  // namespace
}  // namespace mivra

// The network stage of a process that cannot start threads (at its thread limit, a container's
// pid limit, a full address space): from whichever thread start on the system refuses, the
// frames' tensor and the maps are those of a process that can, bit for bit.
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "mivra/network/banded.h"
#include "mivra/network/config.h"
#include "mivra/network/hrnet.h"
#include "mivra/network/inference.h"
#include "mivra/network/tiny_config_for_tests.h"
#include "mivra/testing/failing_thread_start.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {
namespace {

// Every pass and loop here starts threads of its own, so that each start can be refused: the
// threads a loop leaves parked end as its last scope closes.
[[maybe_unused]] const bool kEndAtTheLastScope =
    (SetParkedThreadIdleTime(std::chrono::milliseconds(0)), true);

bool SameBits(const torch::Tensor& a, const torch::Tensor& b) {
  if (a.sizes() != b.sizes() || a.strides() != b.strides() || a.scalar_type() != b.scalar_type()) {
    return false;
  }
  const torch::Tensor x = a.contiguous(), y = b.contiguous();
  return std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0;
}

// Residual additions in place, preprocessing, convolutions in bands: a task that ran twice, or
// not at all, would show in the maps.
TEST(ThreadStart, RefusedThreadsGiveTheSameMaps) {
  OverrideAvailableCores(8);  // several band threads tried, on any machine
  torch::manual_seed(5);
  auto net = MakeNetwork(TinyConfig(), HeadActivation::kSoftmax);
  {
    torch::NoGradGuard no_grad;
    for (auto& buffer : net->named_buffers()) {
      if (buffer.key().find("running_var") != std::string::npos) buffer.value().uniform_(0.5, 1.5);
    }
    for (auto& parameter : net->named_parameters()) {
      if (parameter.key().find("bias") != std::string::npos) parameter.value().uniform_(-0.1, 0.1);
    }
  }
  net->eval();
  c10::InferenceMode inference;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) {
    frames.emplace_back(150, 260, CV_8UC3);
    cv::randu(frames.back(), 0, 256);
  }
  const auto pass = [&](torch::Tensor* input) {
    *input = PreprocessFrames(frames);
    BandedPass bands;
    return net->forward(input->narrow(2, 0, 200).narrow(3, 0, 328));
  };
  torch::Tensor want_input, got_input;
  pass(&want_input);  // the bands' first run, with its checks
  const torch::Tensor want = pass(&want_input);
  // How many threads a pass starts; then each of those starts refused in turn, the first, the
  // last and every one between. A loop's thread that has run out of tasks parks at once and
  // may be taken for the loop's next start, so a pass on a busy machine can start fewer
  // threads than the one counted: a pass that refused nothing runs again, a few times.
  FailThreadCreation(1 << 30);
  pass(&got_input);
  const int starts = failing_thread_start::created;
  FailThreadCreation(0);
  ASSERT_GT(starts, 2);
  int refused_from = 0;  // how many of the nths were refused in one of their passes
  for (int nth = 1; nth <= starts; ++nth) {
    bool refused = false;
    for (int attempt = 0; attempt < 4 && !refused; ++attempt) {
      FailThreadCreation(nth);
      const torch::Tensor got = pass(&got_input);
      refused = failing_thread_start::created >= nth;
      FailThreadCreation(0);
      EXPECT_TRUE(SameBits(got_input, want_input)) << "input, refused from creation " << nth;
      EXPECT_TRUE(SameBits(got, want)) << "maps, refused from creation " << nth;
    }
    // Every pass starts a thread for its first loop: the last pass's threads have ended.
    if (nth == 1) {
      EXPECT_TRUE(refused) << "the first start was never refused";
    }
    refused_from += refused ? 1 : 0;
  }
  EXPECT_GT(refused_from, starts / 2) << "of " << starts << " starts";
  OverrideAvailableCores(0);
}

}  // namespace
}  // namespace mivra

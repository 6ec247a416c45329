// The sampled masks of one candidate set against the tensor ops over the whole frame, on the
// fixture template seen from the stand at 720p and 1080p: milliseconds per set of each (CPU
// time of the calling thread), of the sampled masks with each per-pixel kernel this processor
// runs, and of the mask rules that follow. Prints; asserts nothing.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/sampled_masks.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/masks.h"
#include "mivra/imaging/regions.h"
#include "mivra/testing/pitch_template.h"

namespace {

double ThreadMilliseconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The calling thread's CPU time per call, the best of five rounds of `repeat` / 5 calls: the
// machine is shared, and neither the time spent waiting for a core nor another process's
// burst is the code's.
template <typename F>
double MillisecondsPerCall(int repeat, F&& f) {
  const int per_round = std::max(1, repeat / 5);
  double best = HUGE_VAL;
  for (int round = 0; round < 5; ++round) {
    const double start = ThreadMilliseconds();
    for (int i = 0; i < per_round; ++i) f();
    best = std::min(best, (ThreadMilliseconds() - start) / per_round);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // "sampled [calls]": time the sampled masks alone (for a profiler).
  const bool sampled_only = argc > 1 && std::string(argv[1]) == "sampled";
  const int sampled_calls = sampled_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  using namespace mivra;
  c10::InferenceMode guard;
  CallingThreadOnly one_thread;
  const TemplateImage image(DrawPitchTemplate());
  SampledTemplate source;
  source.chw = TensorFromMat(image.grey()).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous();
  source.table = &image.warp_table();
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1280, 720}, {1920, 1080}}) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const cv::Mat hom = cv::getPerspectiveTransform(
        std::vector<cv::Point2f>{{5, 5}, {1045, 5}, {1045, 675}, {5, 675}},
        std::vector<cv::Point2f>{{0.16f * fw, 0.17f * fh}, {0.84f * fw, 0.17f * fh},
                                 {1.12f * fw, 0.95f * fh}, {-0.12f * fw, 0.95f * fh}});
    cv::Mat h64;
    hom.convertTo(h64, CV_64F);
    std::vector<double> v(h64.begin<double>(), h64.end<double>());
    const torch::Tensor h_inv =
        torch::inverse(torch::from_blob(v.data(), {1, 3, 3}, torch::kFloat64).to(torch::kFloat32));
    TemplateMaskBits bits;
    const double sampled = MillisecondsPerCall(sampled_calls, [&] {
      SampledTemplateMaskBits(source, h_inv, h, w, &bits);
    });
    if (sampled_only) {
      std::printf("%dx%d: sampled masks %.3f ms\n", w, h, sampled);
      continue;
    }
    const double ops = MillisecondsPerCall(3, [&] { OpTemplateMasks(source, h_inv, h, w); });
    // The rules as the batched scorer runs them, on the runs of the bits.
    MaskRuns ground_runs, line_runs;
    const size_t words = static_cast<size_t>(bits.ground.words);
    const double rules = MillisecondsPerCall(20, [&] {
      ScanBitRuns(bits.ground.bits.data(), words, h, w, &ground_runs);
      ValidateGroundRuns(ground_runs, static_cast<double>(h) * w);
      ScanBitRuns(bits.lines.bits.data(), words, h, w, &line_runs);
      ValidateLineRuns(line_runs, static_cast<double>(h) * w);
    });
    // The fixed cost of one pass of the ops, on the fewest pixels a set sends them.
    const torch::Tensor few = OutputPixelGrid(1, 64, torch::kCPU);
    const double ops_few = MillisecondsPerCall(40, [&] {
      SampledGreyMasks(source.chw, h_inv, few, 1, 64, true);
    });
    std::printf("%dx%d: sampled masks %.3f ms (of which the ops' fixed cost %.3f ms), ops over the "
                "frame %.3f ms (sampled/ops %.3f); mask rules %.3f ms\n",
                w, h, sampled, ops_few, ops, sampled / ops, rules);
    const std::pair<PixelKernel, const char*> kernels[] = {{PixelKernel::kScalar, "scalar"},
                                                           {PixelKernel::kAvx2, "avx2"},
                                                           {PixelKernel::kAvx512, "avx512"}};
    std::printf("  per-pixel kernels:");
    double scalar = 0;
    for (const auto& [kernel, name] : kernels) {
      if (!PixelKernelRunsHere(kernel)) continue;
      const double ms = MillisecondsPerCall(40, [&] {
        SampledTemplateMaskBits(source, h_inv, h, w, &bits, kernel);
      });
      if (kernel == PixelKernel::kScalar) scalar = ms;
      std::printf(" %s %.3f ms (/scalar %.2f)", name, ms, ms / scalar);
    }
    std::printf("\n");
  }
  return 0;
}

// The sampled masks of one candidate set against the tensor ops over the whole frame, on the
// fixture template seen from the stand at 720p and 1080p: milliseconds per set of each, and
// of the mask rules that follow. Prints; asserts nothing.
#include <chrono>
#include <algorithm>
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
#include "mivra/testing/pitch_template.h"

namespace {

template <typename F>
double MillisecondsPerCall(int repeat, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) f();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / repeat;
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
    ReusedMasks reused(h, w);
    const double sampled = MillisecondsPerCall(sampled_calls, [&] {
      SampledTemplateMasks(source, h_inv, h, w, &reused.masks());
    });
    if (sampled_only) {
      std::printf("%dx%d: sampled masks %.3f ms\n", w, h, sampled);
      continue;
    }
    const double ops = MillisecondsPerCall(3, [&] { OpTemplateMasks(source, h_inv, h, w); });
    cv::Rect ground_box, lines_box;
    const double rules = MillisecondsPerCall(20, [&] {
      ValidateTemplateMasks(reused.masks(), &ground_box, &lines_box);
    });
    // The fixed cost of one pass of the ops, on the fewest pixels a set sends them.
    const torch::Tensor few = OutputPixelGrid(1, 64, torch::kCPU);
    const double ops_few = MillisecondsPerCall(40, [&] {
      SampledGreyMasks(source.chw, h_inv, few, 1, 64, true);
    });
    std::printf("%dx%d: sampled masks %.3f ms (of which the ops' fixed cost %.3f ms), ops over the "
                "frame %.3f ms (sampled/ops %.3f); mask rules %.3f ms\n",
                w, h, sampled, ops_few, ops, sampled / ops, rules);
  }
  return 0;
}

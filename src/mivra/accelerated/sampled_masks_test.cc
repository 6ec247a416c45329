#include "mivra/accelerated/sampled_masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/homography.h"
#include "mivra/testing/pitch_template.h"

namespace mivra {
namespace {

// The fixture template's grey channel as the batched warp samples it.
struct Source {
  TemplateImage image{DrawPitchTemplate()};
  SampledTemplate sampled;
  Source() {
    sampled.chw = TensorFromMat(image.grey()).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous();
    sampled.table = &image.warp_table();
  }
};

// Frame pixels to template pixels, in float32 as the batched warp inverts it.
torch::Tensor InverseOf(const cv::Mat& homography) {
  cv::Mat h32;
  homography.convertTo(h32, CV_64F);
  std::vector<double> v(h32.begin<double>(), h32.end<double>());
  return torch::inverse(torch::from_blob(v.data(), {1, 3, 3}, torch::kFloat64).to(torch::kFloat32));
}

// Template to frame: the template's corners onto the quadrilateral `to`.
cv::Mat Homography(const std::vector<cv::Point2f>& to) {
  const std::vector<cv::Point2f> from = {{5, 5}, {1045, 5}, {1045, 675}, {5, 675}};
  return cv::getPerspectiveTransform(from, to);
}

struct Case {
  std::string name;
  int w, h;
  cv::Mat homography;
};

std::vector<Case> AdversarialCases() {
  std::vector<Case> cases;
  auto view = [](float w, float h, float dx, float dy, float spread) {
    return Homography({{0.16f * w + dx, 0.17f * h + dy}, {0.84f * w + dx, 0.17f * h - dy},
                       {(0.5f + spread) * w, 0.95f * h}, {(0.5f - spread) * w, 0.95f * h + dy}});
  };
  cases.push_back({"broadcast 1280x720", 1280, 720, view(1280, 720, 0, 0, 0.62f)});
  cases.push_back({"odd width 641x359", 641, 359, view(641, 359, 3.3f, -2.1f, 0.7f)});
  cases.push_back({"zoomed in 320x180", 320, 180, view(320, 180, -400, -90, 3.0f)});
  // The far touchline's images close to the horizon, which crosses the frame.
  cases.push_back({"horizon in frame", 400, 240,
                   Homography({{170, 100}, {230, 100}, {1400, 239}, {-1000, 239}})});
  // Nearly degenerate: the pitch squeezed into a sliver.
  cases.push_back({"near singular", 300, 200,
                   Homography({{20, 100}, {280, 100.4f}, {281, 100.9f}, {19, 100.5f}})});
  cases.push_back({"tiny frames 1x1", 1, 1, view(1, 1, 0, 0, 0.6f)});
  cases.push_back({"tiny frames 3x2", 3, 2, view(3, 2, 0, 0, 0.6f)});
  cases.push_back({"narrow 17x33", 17, 33, view(17, 33, 0.4f, 0.2f, 0.6f)});
  // Random plausible views: the broadcast view's corners moved by up to 60 pixels.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> shift(-60, 60);
  for (int i = 0; i < 24; ++i) {
    const float w = i % 2 ? 1280 : 960, h = i % 2 ? 720 : 540;
    cases.push_back({"random " + std::to_string(i), static_cast<int>(w), static_cast<int>(h),
                     Homography({{0.16f * w + shift(rng), 0.17f * h + shift(rng)},
                                 {0.84f * w + shift(rng), 0.17f * h + shift(rng)},
                                 {1.12f * w + shift(rng), 0.95f * h + shift(rng)},
                                 {-0.12f * w + shift(rng), 0.95f * h + shift(rng)}})});
  }
  return cases;
}

// Every per-pixel kernel that runs here: the scalar reference and the vector ones.
std::vector<std::pair<PixelKernel, std::string>> Kernels() {
  std::vector<std::pair<PixelKernel, std::string>> kernels = {{PixelKernel::kScalar, "scalar"}};
  if (PixelKernelRunsHere(PixelKernel::kAvx2)) kernels.push_back({PixelKernel::kAvx2, "avx2"});
  if (PixelKernelRunsHere(PixelKernel::kAvx512)) {
    kernels.push_back({PixelKernel::kAvx512, "avx512"});
  }
  return kernels;
}

TEST(SampledMasks, EqualTheOpsOverTheWholeFrame) {
  c10::InferenceMode guard;
  Source source;
  ASSERT_FALSE(source.image.warp_table().empty());
  for (const Case& c : AdversarialCases()) {
    for (const bool equal_three : {true, false}) {
      source.sampled.channel_of_equal_three = equal_three;
      const torch::Tensor h_inv = InverseOf(c.homography);
      const TemplateMasks ops = OpTemplateMasks(source.sampled, h_inv, c.h, c.w);
      for (const auto& [kernel, name] : Kernels()) {
        TemplateMasks fast;
        SampledTemplateMasks(source.sampled, h_inv, c.h, c.w, &fast, kernel);
        EXPECT_EQ(cv::countNonZero(fast.ground != ops.ground), 0) << c.name << " " << name;
        EXPECT_EQ(cv::countNonZero(fast.lines != ops.lines), 0) << c.name << " " << name;
      }
    }
  }
}

// The gathered pixels' few-op path against the whole chain of ops on every pixel of an h x w
// frame (at least 64, as the gathered pixels are padded): the element-wise steps it does
// itself must give the ops' bits everywhere. Only a sampled NaN may hand a map back.
void ExpectFewOpsEqualTheChain(const torch::Tensor& chw, const torch::Tensor& h_inv, int h, int w,
                               const std::string& name) {
  const torch::Tensor grid = static_cast<int64_t>(h) * w >= 64
                                 ? OutputPixelGrid(h, w, torch::kCPU)
                                 : OutputPixelGrid(1, 64, torch::kCPU);
  const int64_t m = grid.size(1);
  for (const bool equal_three : {true, false}) {
    if (equal_three && chw.size(1) > 1) continue;  // one channel's flag only
    std::vector<uint8_t> bits;
    if (!GreyBitsAtPixels(chw, h_inv, grid, equal_three, &bits)) {
      EXPECT_TRUE(torch::isnan(SampleThroughInverse(chw, h_inv, grid, 1, m)).any().item<bool>())
          << name;
      continue;
    }
    const GreyMasks ops = SampledGreyMasks(chw, h_inv, grid, 1, m, equal_three);
    const torch::Tensor want = ops.ground.reshape({m}).to(torch::kUInt8) +
                               2 * ops.lines.reshape({m}).to(torch::kUInt8);
    const torch::Tensor got = torch::from_blob(bits.data(), {m}, torch::kUInt8);
    EXPECT_EQ(torch::ne(got, want).sum().item<int64_t>(), 0) << name << " " << equal_three;
  }
}

// `n` random views of the bands below: scaled by min_scale to max_scale, tilted by up to
// `tilt_by` (and a hundredth of it in perspective), shifted by up to `shift_by` pixels.
std::vector<cv::Mat> RandomTiltedHomographies(unsigned seed, int n, double min_scale,
                                              double max_scale, double tilt_by, double shift_by) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> scale(min_scale, max_scale), tilt(-tilt_by, tilt_by),
      shift(-shift_by, shift_by);
  std::vector<cv::Mat> homographies;
  for (int i = 0; i < n; ++i) {
    const double s = scale(rng);
    homographies.push_back((cv::Mat_<double>(3, 3) << s, tilt(rng), shift(rng), tilt(rng), s,
                            shift(rng), tilt(rng) * 1e-2, tilt(rng) * 1e-2, 1));
  }
  return homographies;
}

// A template of bands holding 9, 10, 11, 199, 200 and 201: its blends sweep the thresholds.
cv::Mat ThresholdBands() {
  cv::Mat grey = cv::Mat::zeros(60, 90, CV_8UC1);
  const int values[] = {9, 10, 11, 199, 200, 201};
  for (int i = 0; i < 6; ++i) {
    cv::rectangle(grey, cv::Rect(5 + 13 * i, 5, 12, 50), cv::Scalar(values[i]), cv::FILLED);
  }
  return grey;
}

TEST(SampledMasks, GatheredPixelsFewOpsEqualTheWholeChain) {
  c10::InferenceMode guard;
  Source source;
  for (const Case& c : AdversarialCases()) {
    ExpectFewOpsEqualTheChain(source.sampled.chw, InverseOf(c.homography), c.h, c.w, c.name);
  }
  const cv::Mat bands = ThresholdBands();
  const torch::Tensor chw =
      TensorFromMat(bands).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous();
  const std::vector<cv::Mat> homographies = RandomTiltedHomographies(11, 40, 0.2, 3.0, 0.03, 2);
  for (size_t i = 0; i < homographies.size(); ++i) {
    ExpectFewOpsEqualTheChain(chw, InverseOf(homographies[i]), 131, 250,
                              "bands " + std::to_string(i));
  }
}

// Values next to the thresholds: a template holding 9, 10, 11, 199, 200 and 201 and their
// blends, where only the ops can tell the bits (and a kernel's own rounding must not).
TEST(SampledMasks, ValuesAtTheThresholdsGoThroughTheOps) {
  c10::InferenceMode guard;
  const cv::Mat grey = ThresholdBands();
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, kMaskLevels, 1.0);
  SampledTemplate sampled{
      TensorFromMat(grey).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous(), &table, true};
  std::vector<cv::Mat> homographies = RandomTiltedHomographies(23, 30, 0.3, 4.0, 0.05, 3);
  for (const double scale : {0.37, 1.0, 2.71}) {
    homographies.push_back((cv::Mat_<double>(3, 3) << scale, 0.013, 0.5, -0.01, scale, 0.25, 1e-4,
                            0, 1));
  }
  for (const cv::Mat& h : homographies) {
    const double scale = h.at<double>(0, 0);
    const torch::Tensor h_inv = InverseOf(h);
    const TemplateMasks ops = OpTemplateMasks(sampled, h_inv, 131, 250);
    for (const auto& [kernel, name] : Kernels()) {
      TemplateMasks fast;
      SampledTemplateMasks(sampled, h_inv, 131, 250, &fast, kernel);
      EXPECT_EQ(cv::countNonZero(fast.ground != ops.ground), 0) << scale << " " << name;
      EXPECT_EQ(cv::countNonZero(fast.lines != ops.lines), 0) << scale << " " << name;
    }
  }
}

// The horizon just above, on and between pixel rows near the top of the frame, as many
// candidate sets of a broadcast view put it: the rows around it are decided pixel by pixel
// or sent to the ops, and either way equal the ops.
TEST(SampledMasks, EqualTheOpsAroundTheHorizon) {
  c10::InferenceMode guard;
  Source source;
  for (const float horizon : {-0.5f, 0.0f, 0.5f, 1.0f, 1.25f, 2.0f, 3.75f, 4.0f, 61.5f, 64.0f}) {
    for (const float tilt : {0.0f, 2e-6f, -3e-5f}) {
      const float k = 0.004f;
      const std::array<float, 9> m = {1.0f, 0.1f, 200.0f, 0.02f, 1.0f, 50.0f,
                                       tilt, k, -k * horizon};
      const torch::Tensor h_inv =
          torch::from_blob(const_cast<float*>(m.data()), {1, 3, 3}, torch::kFloat32).clone();
      const TemplateMasks ops = OpTemplateMasks(source.sampled, h_inv, 150, 333);
      for (const auto& [kernel, name] : Kernels()) {
        TemplateMasks fast;
        SampledTemplateMasks(source.sampled, h_inv, 150, 333, &fast, kernel);
        EXPECT_EQ(cv::countNonZero(fast.ground != ops.ground), 0) << horizon << " " << tilt << " " << name;
        EXPECT_EQ(cv::countNonZero(fast.lines != ops.lines), 0) << horizon << " " << tilt << " " << name;
      }
    }
  }
}

// A colour template as the batched warp samples it, decided from its stand-in's table.
struct ColourSource {
  cv::Mat colour;
  TemplateWarpTable table;
  SampledTemplate sampled;
  explicit ColourSource(const cv::Mat& image)
      : colour(image), table(TemplateWarpTable::FromGrey(GreyStandIn(image), kMaskLevels, 1.0)) {
    sampled.chw =
        TensorFromMat(colour).to(torch::kFloat32).permute({2, 0, 1}).unsqueeze(0).contiguous();
    sampled.table = &table;
    sampled.channel_of_equal_three = false;
    sampled.table_slack = kStandInSlack;
  }
  ColourSource(const ColourSource&) = delete;
  ColourSource& operator=(const ColourSource&) = delete;
};

// Bands of colours whose grey (the batched weights, 0.299 on the first channel) lies a hair
// either side of the thresholds, one band of grey 10 and one of 200 among them, and two whose
// stand-ins lie almost half a level off (20.528 and 210.517: their blends with the black
// around them cross a threshold where their stand-ins' do not), as the four-channel image a
// PNG with alpha gives.
cv::Mat ColourThresholdBands() {
  const cv::Vec4b colours[] = {{33, 0, 1, 255},     {0, 17, 1, 9},        {10, 10, 10, 0},
                               {160, 210, 250, 7},  {200, 200, 200, 255}, {230, 190, 180, 1},
                               {0, 34, 5, 255},     {255, 200, 148, 3}};
  cv::Mat colour(60, 112, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  for (int i = 0; i < 8; ++i) {
    const cv::Vec4b& c = colours[i];
    cv::rectangle(colour, cv::Rect(5 + 13 * i, 5, 12, 50), cv::Scalar(c[0], c[1], c[2], c[3]),
                  cv::FILLED);
  }
  return colour;
}

TEST(SampledMasks, ColourTemplatesEqualTheOps) {
  c10::InferenceMode guard;
  const ColourSource pitch(GreenerPitchTemplate());
  ASSERT_FALSE(pitch.table.empty());
  const ColourSource bands(ColourThresholdBands());
  std::vector<std::pair<const ColourSource*, Case>> cases;
  for (const Case& c : AdversarialCases()) cases.push_back({&pitch, c});
  const std::vector<cv::Mat> tilted = RandomTiltedHomographies(29, 24, 0.3, 4.0, 0.05, 3);
  for (size_t i = 0; i < tilted.size(); ++i) {
    cases.push_back({&bands, {"bands " + std::to_string(i), 250, 131, tilted[i]}});
  }
  for (const auto& [source, c] : cases) {
    const torch::Tensor h_inv = InverseOf(c.homography);
    const TemplateMasks ops = OpTemplateMasks(source->sampled, h_inv, c.h, c.w);
    for (const auto& [kernel, name] : Kernels()) {
      TemplateMasks fast;
      SampledTemplateMasks(source->sampled, h_inv, c.h, c.w, &fast, kernel);
      EXPECT_EQ(cv::countNonZero(fast.ground != ops.ground), 0) << c.name << " " << name;
      EXPECT_EQ(cv::countNonZero(fast.lines != ops.lines), 0) << c.name << " " << name;
    }
  }
  // The gathered pixels of a colour template through the few ops, against the whole chain.
  for (size_t i = 0; i < 8; ++i) {
    ExpectFewOpsEqualTheChain(bands.sampled.chw, InverseOf(tilted[i]), 131, 250,
                              "colour bands " + std::to_string(i));
  }
}

// The stand-in lies within half a level of the grey it stands for, on every colour.
TEST(SampledMasks, GreyStandInLiesWithinHalfALevel) {
  cv::Mat colours(256, 256 * 256, CV_8UC3);
  for (int c0 = 0; c0 < 256; ++c0) {
    cv::Vec3b* row = colours.ptr<cv::Vec3b>(c0);
    for (int i = 0; i < 256 * 256; ++i) {
      row[i] = cv::Vec3b(static_cast<uchar>(c0), static_cast<uchar>(i >> 8), static_cast<uchar>(i));
    }
  }
  const cv::Mat stand_in = GreyStandIn(colours);
  double worst = 0;
  for (int c0 = 0; c0 < 256; ++c0) {
    const uchar* g = stand_in.ptr<uchar>(c0);
    for (int i = 0; i < 256 * 256; ++i) {
      const double grey = (299.0 * c0 + 587.0 * (i >> 8) + 114.0 * (i & 255)) / 1000.0;
      worst = std::max(worst, std::abs(grey - g[i]));
    }
  }
  EXPECT_LE(worst, kStandInSlack);
  EXPECT_THROW(GreyStandIn(cv::Mat(4, 4, CV_8UC1)), std::invalid_argument);
}

TEST(SampledMasks, AgreeWithTheOpsHere) { EXPECT_TRUE(SampledMasksAgreeWithOps()); }

}  // namespace
}  // namespace mivra

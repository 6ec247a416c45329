#include "mivra/accelerated/tensor_warp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/score.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {
namespace {

struct CapturedRecords {
  std::vector<std::pair<LogLevel, std::string>> records;
  CapturedRecords() {
    SetOutputSinks([](const std::string&) {},
                   [this](LogLevel l, const std::string& m) { records.emplace_back(l, m); });
  }
  ~CapturedRecords() { SetOutputSinks(nullptr, nullptr); }
};

torch::Tensor Matrix(std::initializer_list<double> values) {
  return torch::tensor(std::vector<double>(values), torch::kFloat64).reshape({3, 3});
}

TEST(WarpImageTensor, ShapesTruncationAndBorders) {
  const torch::Tensor identity = Matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
  const torch::Tensor grey = torch::full({4, 5}, 7, torch::kUInt8);
  EXPECT_EQ(WarpImageTensor(grey, identity, 6, 3, "cpu").channels(), 1);
  EXPECT_EQ(WarpImageTensor(grey.unsqueeze(-1), identity, 6, 3, "cpu").channels(), 1);
  const cv::Mat colour = WarpImageTensor(torch::full({4, 5, 3}, 7, torch::kUInt8), identity, 6, 3, "cpu");
  EXPECT_EQ(colour.channels(), 3);
  EXPECT_EQ(colour.size(), cv::Size(6, 3));
  // Column 5 lies one pixel past the last source column: 0.
  EXPECT_EQ(WarpImageTensor(grey, identity, 6, 3, "cpu").at<uint8_t>(1, 5), 0);
  // Sampling 0.9 of the way from 127 to 128 gives 127.9, stored as 127.
  const torch::Tensor ramp = torch::tensor({127.0, 128.0}).reshape({1, 2}).repeat({2, 1});
  const cv::Mat shifted = WarpImageTensor(ramp, Matrix({1, 0, -0.9, 0, 1, 0, 0, 0, 1}), 1, 2, "cpu");
  EXPECT_EQ(shifted.at<uint8_t>(0, 0), 127);
  // A one-pixel source: its normalisation divides by zero; NaN samples become 0.
  const cv::Mat one = WarpImageTensor(torch::full({1, 1}, 200, torch::kUInt8), identity, 3, 2, "cpu");
  EXPECT_EQ(cv::countNonZero(one), 0);
  EXPECT_THROW(WarpImageTensor(torch::zeros({5}), identity, 2, 2, "cpu"), ValueError);
}

TEST(WarpImageWithFallback, SingularMatrixFallsBackToOpenCv) {
  CapturedRecords log;
  WarpInputs in;
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(9));
  const cv::Mat singular = cv::Mat::zeros(3, 3, CV_64F);
  in.image = torch::from_blob(image.data, {4, 4}, torch::kUInt8);
  in.homography = torch::zeros({3, 3}, torch::kFloat64);
  in.cv_image = image;
  in.cv_homography = singular;
  const cv::Mat out = WarpImageWithFallback(in, 4, 4, "cpu");
  cv::Mat expected;
  cv::warpPerspective(image, expected, singular, cv::Size(4, 4));
  EXPECT_EQ(cv::countNonZero(out != expected), 0);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, LogLevel::kError);
  EXPECT_EQ(log.records[0].second.rfind("PyTorch warping failed: linalg.inv", 0), 0u) << log.records[0].second;
  EXPECT_NE(log.records[0].second.find("singular., falling back to OpenCV"), std::string::npos) << log.records[0].second;
}

TEST(ScoreKeypointsWithTensorWarp, QuietZerosLoggedZerosAndFallback) {
  const cv::Mat tmpl = DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  // A frame holding the template seen in perspective (a trapezoid inside the frame).
  const cv::Mat view = cv::getPerspectiveTransform(
      std::vector<cv::Point2f>{{5, 5}, {1045, 5}, {1045, 675}, {5, 675}},
      std::vector<cv::Point2f>{{150, 40}, {470, 40}, {600, 380}, {20, 380}});
  cv::Mat frame;
  cv::warpPerspective(tmpl, frame, view, cv::Size(620, 400));
  std::vector<cv::Point2f> src, dst;
  for (const Keypoint& p : tk) src.emplace_back(float(p.x), float(p.y));
  cv::perspectiveTransform(src, dst, view);
  Keypoints truth;
  for (const cv::Point2f& p : dst) truth.emplace_back(std::round(p.x), std::round(p.y));
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  WarpInputs in;
  in.image = torch::from_blob(tmpl.data, {tmpl.rows, tmpl.cols, 3}, torch::kUInt8);
  in.cv_image = tmpl;
  {
    CapturedRecords log;
    const TensorWarpScore s = ScoreKeypointsWithTensorWarp(tk, truth, edges, nullptr, in, "cpu");
    EXPECT_GT(s.score.value, 0.5);
    EXPECT_LT(s.score.value, 1.0);
    EXPECT_FALSE(s.fall_back);
    Keypoints three(32, Keypoint(0, 0));
    three[0] = truth[0], three[5] = truth[5], three[24] = truth[24];
    EXPECT_EQ(ScoreKeypointsWithTensorWarp(tk, three, edges, nullptr, in, "cpu").score.value, 0.0);
    Keypoints twisted = three;
    twisted[29] = truth[29];
    std::swap(twisted[0], twisted[24]);
    EXPECT_EQ(ScoreKeypointsWithTensorWarp(tk, twisted, edges, nullptr, in, "cpu").score.value, 0.0);
    EXPECT_TRUE(log.records.empty());
  }
  {
    // The whole frame covered by ground: a mask rule, logged at debug level.
    CapturedRecords log;
    Keypoints zoomed(32, Keypoint(0, 0));
    for (int slot : {0, 5, 24, 29}) zoomed[slot] = Keypoint(tk[slot].x * 4 - 2000, tk[slot].y * 4 - 1200);
    const TensorWarpScore s = ScoreKeypointsWithTensorWarp(tk, zoomed, edges, nullptr, in, "cpu");
    EXPECT_EQ(s.score.value, 0.0);
    EXPECT_FALSE(s.fall_back);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].first, LogLevel::kDebug);
    EXPECT_EQ(log.records[0].second.rfind("Keypoint evaluation failed: ", 0), 0u);
  }
  {
    // A frame the line detection refuses: the error record and the single-frame fallback.
    CapturedRecords log;
    const FrameEdges bad = FrameEdges::FromFrame(cv::Mat(400, 620, CV_8UC2, cv::Scalar(0, 0)));
    const TensorWarpScore s = ScoreKeypointsWithTensorWarp(tk, truth, bad, nullptr, in, "cpu");
    EXPECT_TRUE(s.fall_back) << log.records[0].second;
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].first, LogLevel::kError);
    EXPECT_EQ(log.records[0].second.rfind("GPU evaluation failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace mivra

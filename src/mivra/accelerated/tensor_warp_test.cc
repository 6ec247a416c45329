/*
 * Checks the tensor warp at three levels: the bare warp, the warp with its OpenCV fallback, and
 * the keypoint score built on it. The banded warp is compared byte for byte with a reference that
 * runs the same sampling ops over the whole output in one pass, from the test's own thread and
 * from inside a loop. Error paths are checked through log records captured by a scoped sink.
 * Tensors made over OpenCV images borrow their pixels, so each image stays alive while its tensor
 * is in use.
 */
#include "mivra/accelerated/tensor_warp.h"

#include <gtest/gtest.h>

#include <cstring>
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
#include "mivra/util/pooled_thread.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

// Collects log records for as long as it lives and drops printed lines. The sink holds this
// object's address, so it must stay where it was built; the destructor removes both sinks before
// the vector goes away.
struct CapturedRecords {
  std::vector<std::pair<LogLevel, std::string>> records;
  CapturedRecords() {
    SetOutputSinks([](const std::string&) {},
                   [this](LogLevel l, const std::string& m) { records.emplace_back(l, m); });
  }
  ~CapturedRecords() { SetOutputSinks(nullptr, nullptr); }
};

// Nine values in row order, kept as float64 so that the conversion to float32 is left to the warp.
// Any other count makes the reshape throw.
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
  // cv::Size is width first, so this means 3 rows of 6 columns.
  EXPECT_EQ(colour.size(), cv::Size(6, 3));
  // Column 5 lies one pixel past the last source column: 0.
  EXPECT_EQ(WarpImageTensor(grey, identity, 6, 3, "cpu").at<uint8_t>(1, 5), 0);
  // Sampling 0.9 of the way from 127 to 128 gives 127.9, stored as 127.
  const torch::Tensor ramp = torch::tensor({127.0, 128.0}).reshape({1, 2}).repeat({2, 1});
  // The matrix moves the source 0.9 to the left, so output column 0 reads source column 0 + 0.9.
  // The ramp has two equal rows so that its height, unlike the one-pixel source below, does not
  // bring in a zero divisor.
  const cv::Mat shifted = WarpImageTensor(ramp, Matrix({1, 0, -0.9, 0, 1, 0, 0, 0, 1}), 1, 2, "cpu");
  EXPECT_EQ(shifted.at<uint8_t>(0, 0), 127);
  // A one-pixel source: its normalisation divides by zero; NaN samples become 0.
  const cv::Mat one = WarpImageTensor(torch::full({1, 1}, 200, torch::kUInt8), identity, 3, 2, "cpu");
  EXPECT_EQ(cv::countNonZero(one), 0);
  EXPECT_THROW(WarpImageTensor(torch::zeros({5}), identity, 2, 2, "cpu"), ValueError);
}

// The warp as one pass of the ops over the whole output, clipped and truncated as numpy does.
cv::Mat WholeOutputWarp(const torch::Tensor& image, const torch::Tensor& homography,
                        int64_t out_w, int64_t out_h) {
  // No autograd state is recorded for the ops in this scope.
  c10::InferenceMode inference_guard;
  torch::Tensor source = image.to(torch::kFloat32);
  // A grey image gets a channel axis of one, since the permute below needs exactly three axes.
  if (image.dim() == 2) source = source.unsqueeze(-1);
  const torch::Tensor h_inv = torch::inverse(homography.to(torch::kFloat32)).unsqueeze(0);
  // The sampler works on batch x channels x height x width, so the axes are moved there and back.
  // The clamp comes before the cast because a float outside 0..255 has no dependable 8-bit value.
  // The permute only changes strides, so contiguous() must lay the pixels out row by row before
  // the raw copy.
  const torch::Tensor warped =
      SampleThroughInverse(source.permute({2, 0, 1}).unsqueeze(0), h_inv,
                           OutputPixelGrid(out_h, out_w, torch::kCPU), out_h, out_w)
          .squeeze(0)
          .permute({1, 2, 0})
          .clamp(0.0, 255.0)
          .to(torch::kUInt8)
          .contiguous();
  const int c = static_cast<int>(source.size(2));
  cv::Mat out(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC(c));
  // A newly allocated Mat has no gaps between rows, so one copy covers it: 389 x 517 x 3 gives
  // 603339 bytes.
  std::memcpy(out.data, warped.data_ptr(), out.total() * out.elemSize());
  return out;
}

// Template corners to a trapezoid that leaves the output at the top and on both sides:
// bands see the template, its border blend and the zeros outside.
torch::Tensor ViewOf(int64_t out_w, int64_t out_h) {
  const float w = static_cast<float>(out_w), h = static_cast<float>(out_h);
  // Corners run clockwise from the top left. For a 640 x 640 output, (0, 0) goes to (192, -64) and
  // (1049, 679) to (704, 576).
  cv::Mat view = cv::getPerspectiveTransform(
      std::vector<cv::Point2f>{{0, 0}, {1049, 0}, {1049, 679}, {0, 679}},
      std::vector<cv::Point2f>{{0.3f * w, -0.1f * h}, {0.8f * w, -0.3f * h},
                               {1.1f * w, 0.9f * h}, {-0.2f * w, 1.2f * h}});
  // from_blob only borrows the local Mat's memory; without the clone the returned tensor would
  // point at freed data.
  return torch::from_blob(view.ptr<double>(), {3, 3}, torch::kFloat64).clone();
}

// One output shape to compare; the name is printed when an expectation fails, and colour picks the
// three-channel template over the grey one.
struct BandCase {
  const char* name;
  int64_t out_w, out_h;
  bool colour;
};

// Outputs whose bands (about 64K pixels each, the last one taking what is left) split
// unevenly, and the narrowest shapes.
const BandCase kBandCases[] = {
    {"uneven bands, grey", 517, 389, false},
    {"uneven bands, colour", 517, 389, true},
    {"one row", 70001, 1, true},
    {"one column", 1, 200001, false},
    {"tall and thin", 3, 100003, true},
    {"fewer pixels than a band's least", 7, 9, true},
};

TEST(WarpImageTensor, BandsGiveTheWholeOutputsValuesFromTheHostAndFromAPool) {
  const cv::Mat colour = GreenerPitchTemplate();
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  for (const BandCase& c : kBandCases) {
    const cv::Mat& t = c.colour ? colour : grey;
    const torch::Tensor image =
        c.colour ? torch::from_blob(t.data, {t.rows, t.cols, 3}, torch::kUInt8)
                 : torch::from_blob(t.data, {t.rows, t.cols}, torch::kUInt8);
    const torch::Tensor view = ViewOf(c.out_w, c.out_h);
    const cv::Mat expected = WholeOutputWarp(image, view, c.out_w, c.out_h);
    // An all-black reference would let two empty warps pass as equal. countNonZero takes one
    // channel only, hence the reshape.
    ASSERT_GT(cv::countNonZero(expected.reshape(1)), 0) << c.name;
    const cv::Mat host = WarpImageTensor(image, view, c.out_w, c.out_h, "cpu");
    // The infinity norm is the largest difference of any byte, so 0 demands exact equality, with
    // no rounding tolerance between bands and whole output.
    EXPECT_EQ(cv::norm(host, expected, cv::NORM_INF), 0) << c.name;
    std::vector<cv::Mat> pooled(2);
    // Two warps run at once from a loop's threads; each writes its own slot, so no lock is needed.
    ParallelFor(2, 2, [&](size_t i) {
      pooled[i] = WarpImageTensor(image, view, c.out_w, c.out_h, "cpu");
    });
    for (const cv::Mat& m : pooled) EXPECT_EQ(cv::norm(m, expected, cv::NORM_INF), 0) << c.name;
  }
}

TEST(WarpImageTensor, RunsOnFreeCoresFromTheHostAndStaysOnAPoolsThread) {
  // Only this test's own threads are counted: those that earlier loops left parked end here.
  SetParkedThreadIdleTime(std::chrono::milliseconds(0));
  {
    ReuseScope ends_the_parked;
  }
  // A fixed core count keeps the result independent of the machine: with a single core there would
  // be no free ones for the second half to use.
  OverrideAvailableCores(6);
  const cv::Mat t = GreenerPitchTemplate();
  const torch::Tensor image = torch::from_blob(t.data, {t.rows, t.cols, 3}, torch::kUInt8);
  const torch::Tensor view = ViewOf(640, 640);
  {
    ReuseScope keep;  // the loops' threads stay parked, and counted, until it closes
    ParallelFor(2, 2, [&](size_t) { WarpImageTensor(image, view, 640, 640, "cpu"); });
    // Two is the most the outer loop needs. Warps that started helpers of their own would raise
    // the count, which has to be read before the scope closes.
    EXPECT_LE(ParkedThreadCount(), 2u);
  }
  {
    ReuseScope keep;
    WarpImageTensor(image, view, 640, 640, "cpu");
    // No loop surrounds this call, so any parked thread was started by the warp itself.
    EXPECT_GT(ParkedThreadCount(), 0u);
  }
  OverrideAvailableCores(0);
}

TEST(WarpImageWithFallback, SingularMatrixFallsBackToOpenCv) {
  CapturedRecords log;
  WarpInputs in;
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(9));
  const cv::Mat singular = cv::Mat::zeros(3, 3, CV_64F);
  in.image = torch::from_blob(image.data, {4, 4}, torch::kUInt8);
  // A zero determinant makes libtorch's inverse throw, which sends the call to the cv_ fields.
  // Both pairs of fields must therefore describe the same input.
  in.homography = torch::zeros({3, 3}, torch::kFloat64);
  in.cv_image = image;
  in.cv_homography = singular;
  const cv::Mat out = WarpImageWithFallback(in, 4, 4, "cpu");
  cv::Mat expected;
  cv::warpPerspective(image, expected, singular, cv::Size(4, 4));
  EXPECT_EQ(cv::countNonZero(out != expected), 0);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, LogLevel::kError);
  // rfind with position 0 tests for a prefix. Only the start and the end of the message are
  // compared, leaving libtorch's wording in between free.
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
  // Rounding shifts a point by up to half a pixel on each axis, so these keypoints are close to
  // the exact view but not equal to it.
  for (const cv::Point2f& p : dst) truth.emplace_back(std::round(p.x), std::round(p.y));
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  // The homography fields stay empty because the scorer fills them. It takes the struct by value,
  // so the same inputs serve every call below.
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
    // Three present points leave three pairs, one short of a homography.
    three[0] = truth[0], three[5] = truth[5], three[24] = truth[24];
    EXPECT_EQ(ScoreKeypointsWithTensorWarp(tk, three, edges, nullptr, in, "cpu").score.value, 0.0);
    Keypoints twisted = three;
    // The fourth corner gets past the pair count; swapping the two top corners then makes the
    // projected outline cross itself.
    twisted[29] = truth[29];
    std::swap(twisted[0], twisted[24]);
    EXPECT_EQ(ScoreKeypointsWithTensorWarp(tk, twisted, edges, nullptr, in, "cpu").score.value, 0.0);
    EXPECT_TRUE(log.records.empty());
  }
  {
    // The whole frame covered by ground: a mask rule, logged at debug level.
    CapturedRecords log;
    Keypoints zoomed(32, Keypoint(0, 0));
    // Four times the size, then shifted: (5, 5) goes to (-1980, -1180) and (1045, 675) to (2180,
    // 1500), far beyond the 620 x 400 frame on every side.
    for (int slot : {0, 5, 24, 29}) zoomed[slot] = Keypoint(tk[slot].x * 4 - 2000, tk[slot].y * 4 - 1200);
    const TensorWarpScore s = ScoreKeypointsWithTensorWarp(tk, zoomed, edges, nullptr, in, "cpu");
    EXPECT_EQ(s.score.value, 0.0);
    // This zero is a final answer, unlike the next case, where the caller has to score again.
    EXPECT_FALSE(s.fall_back);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].first, LogLevel::kDebug);
    EXPECT_EQ(log.records[0].second.rfind("Keypoint evaluation failed: ", 0), 0u);
  }
  {
    // A frame the line detection refuses: the error record and the single-frame fallback.
    CapturedRecords log;
    // Two channels suit neither a grey nor a colour conversion. The frame keeps its 620 x 400
    // size, so only its format differs from the good one.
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

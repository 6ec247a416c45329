/*
 * Checks the cached score on a rendered camera view with masks whose outcome is known beforehand.
 * Masks built pixel by pixel from the lines detected in that view set the overlap ratio and stray
 * share at will, so one rule can be tested while the others pass. Printed lines are captured along
 * with scores, because a silent rejection, an announced one and a failure all return 0.0. The last
 * test takes warped masks from the pre-check instead and compares the boxed run with the
 * whole-frame run.
 */
#include "mivra/candidates/cached_score.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "mivra/candidates/precheck.h"
#include "mivra/projection/lines.h"
#include "mivra/testing/camera_view.h"

namespace mivra {
namespace {


// The members initialize in declaration order and each reads earlier ones (frame needs view,
// predicted needs frame and ground), so they must not be reordered.
struct Scene {
  CameraView view = RenderCameraView();
  CandidateFrame frame = CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
  cv::Mat ground = cv::Mat::ones(view.frame.size(), CV_8UC1);
  cv::Mat predicted = PredictedLines(*frame.edges, ground);
};

// An expected-line mask with `on` pixels on the detected lines and `off` pixels off them,
// spread over the frame (its two far corners first, so the coverage test passes).
cv::Mat Designed(const cv::Mat& predicted, int on, int off) {
  cv::Mat mask = cv::Mat::zeros(predicted.size(), CV_8UC1);
  std::vector<cv::Point> on_lines, off_lines;
  for (int y = 0; y < predicted.rows; ++y) {
    for (int x = 0; x < predicted.cols; ++x) {
      (predicted.at<uchar>(y, x) ? on_lines : off_lines).emplace_back(x, y);
    }
  }
  EXPECT_GE(static_cast<int>(on_lines.size()), on);
  // The integer stride spreads the picks without repeats as long as enough pixels exist; with too
  // few it becomes 0 and every pick hits the same pixel.
  for (int i = 0; i < on; ++i) mask.at<uchar>(on_lines[i * (on_lines.size() / on)]) = 1;
  // The list is in row order, so its front and back are the first and last undetected pixels of
  // the frame. They count towards `off`, hence the loop's `off - 2`.
  mask.at<uchar>(off_lines.front()) = 1;
  mask.at<uchar>(off_lines.back()) = 1;
  for (int i = 0; i < off - 2; ++i) mask.at<uchar>(off_lines[1 + i * ((off_lines.size() - 2) / off)]) = 1;
  return mask;
}

TEST(CachedScore, StrayLineBoundaries) {
  const Scene s;
  const double p = cv::countNonZero(s.predicted);
  ASSERT_GT(p, 5000);
  struct Case {
    double ratio, stray;
    bool rejected;
  };
  // (overlap ratio, stray share) aimed at each side of the two stray rules.
  const std::vector<Case> cases = {
      {0.05, 0.92, true}, {0.05, 0.85, false}, {0.15, 0.97, true}, {0.25, 0.97, false}};
  // The first and third cases break a rule. The second stays under the 0.9 stray limit, and the
  // fourth has a ratio above 0.2, where no stray share rejects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    // Solves stray = (p - on) / (p + off) with off = on * (1 - ratio) / ratio. For p = 10000,
    // ratio 0.25 and stray 0.97, on = 300 / 3.91, about 77, and off is about 230.
    const double on = p * (1 - c.stray) / (1 + c.stray * (1 - c.ratio) / c.ratio);
    const int on_px = static_cast<int>(std::round(on));
    const int off_px = static_cast<int>(std::round(on * (1 - c.ratio) / c.ratio));
    const cv::Mat expected = Designed(s.predicted, on_px, off_px);
    // Uses the same 1e-8 term as the score, so the kept cases can be compared exactly.
    const double ratio = on_px / (on_px + off_px + 1e-8);
    const double stray = (p - on_px) / (p + off_px + 1e-8);
    // Rounding to whole pixels must not carry a case over a limit; the closest limit is 0.02 away.
    ASSERT_NEAR(ratio, c.ratio, 0.005);
    ASSERT_NEAR(stray, c.stray, 0.005);
    CapturedLines lines;
    const double score =
        EvaluateKeypointsWithCachedData(s.frame, s.ground, expected, s.view.keypoints);
    EXPECT_EQ(score, c.rejected ? 0.0 : ratio);
    EXPECT_TRUE(lines.lines().empty());
  }
}

TEST(CachedScore, CoverageExtentAndSpread) {
  const Scene s;
  // Half of the expected pixels lie on detected lines, so the ratio is 0.5 and the stray rules
  // cannot cause a zero here.
  const cv::Mat expected = Designed(s.predicted, 3000, 3000);
  const int w = s.view.frame.cols, h = s.view.frame.rows;
  cv::Mat no_ones = expected * 2;  // values 2: no pixel equals 1
  cv::Mat one_row = cv::Mat::zeros(expected.size(), CV_8UC1);
  // A box one pixel high has area (width - 1) * 0 = 0, so coverage fails however long the row is.
  one_row.row(100).setTo(1);
  const Keypoints present = {{0, 7}, {w / 2.0, h / 2.0}};
  struct Case {
    const char* name;
    cv::Mat expected;
    Keypoints keypoints;
    const char* line;  // nullptr: nothing printed
    bool zero;
  };
  // Both spread limits are strict: from -2w + 10 to 10 is exactly 2w and passes, while starting at
  // -2w + 9 gives 2w + 1 and is rejected.
  const std::vector<Case> cases = {
      {"no pixel equal to 1", no_ones, present, nullptr, true},
      {"lines in one row", one_row, present, nullptr, true},
      {"no keypoints", expected, {}, nullptr, true},
      {"only missing keypoints", expected, {{0, 0}, {0, 0}}, nullptr, true},
      {"(0, 7) is present", expected, {{0, 7}}, nullptr, false},
      {"all x negative", expected, {{-5, 10}, {-1, 300}}, "All keypoints are outside the frame", true},
      {"smallest x at the width", expected, {{double(w), 10}, {w + 9.0, 20}},
       "All keypoints are outside the frame", true},
      {"smallest x one short of the width", expected, {{w - 1.0, 10}}, nullptr, false},
      {"all y beyond the frame", expected, {{5, double(h)}}, "All keypoints are outside the frame", true},
      {"spread of twice the width", expected, {{-2.0 * w + 10, 10}, {10, 10}}, nullptr, false},
      {"spread one more", expected, {{-2.0 * w + 9, 10}, {10, 10}}, "Keypoints spread too wide", true},
      {"far outside is not dropped", expected, {{10, 10}, {10, 3.0 * h}}, "Keypoints spread too wide", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines lines;
    const double score = EvaluateKeypointsWithCachedData(s.frame, s.ground, c.expected, c.keypoints);
    if (c.zero) {
      EXPECT_EQ(score, 0.0);
    } else {
      EXPECT_GT(score, 0.0);
    }
    const auto printed = lines.lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(printed.empty());
    } else {
      EXPECT_EQ(printed, std::vector<std::string>{c.line});
    }
  }
}

TEST(CachedScore, FailuresPrintTheirLine) {
  const Scene s;
  const cv::Mat expected = Designed(s.predicted, 3000, 3000);
  // The point list below holds plain numbers, so this list alone makes the evaluation fail.
  const UnreadableEntries three_numbers = {{1, "too many values to unpack (expected 2)", true}};
  cv::Mat one_row = cv::Mat::zeros(expected.size(), CV_8UC1);
  one_row.row(100).setTo(1);
  {
    CapturedLines lines;  // the coverage test passes: the entry is read and fails
    EXPECT_EQ(EvaluateKeypointsWithCachedData(s.frame, s.ground, expected, {{5, 5}, {0, 0}},
                                              three_numbers),
              0.0);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 "Error in cached keypoint evaluation: too many values to unpack "
                                 "(expected 2)"});
  }
  {
    CapturedLines lines;  // the coverage test rejects first: silent
    EXPECT_EQ(EvaluateKeypointsWithCachedData(s.frame, s.ground, one_row, {{5, 5}, {0, 0}},
                                              three_numbers),
              0.0);
    EXPECT_TRUE(lines.lines().empty());
  }
  const cv::Mat smaller = expected(cv::Rect(0, 0, 100, 100)).clone();
  cv::Mat float_mask;
  expected.convertTo(float_mask, CV_32F);
  // The bitwise operations need masks of equal size and type, so OpenCV throws on both of these
  // and the score turns that into one printed line.
  for (const cv::Mat* bad : std::vector<const cv::Mat*>{&smaller, &float_mask}) {
    CapturedLines lines;
    EXPECT_EQ(EvaluateKeypointsWithCachedData(s.frame, s.ground, *bad, s.view.keypoints), 0.0);
    ASSERT_EQ(lines.lines().size(), 1u);
    // Only the prefix is compared, since the rest is OpenCV's own text.
    EXPECT_EQ(lines.lines()[0].rfind("Error in cached keypoint evaluation: ", 0), 0u);
  }
  CapturedLines lines;
  EXPECT_EQ(EvaluateKeypointsWithCachedData(CandidateFrame::Absent("no frame here"), s.ground,
                                            expected, s.view.keypoints),
            0.0);
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"Error in cached keypoint evaluation: no frame here"});
}

// Values other than 0 and 1 go through the bitwise rules as values.
TEST(CachedScore, MaskValuesCountAsValues) {
  const Scene s;
  cv::Mat expected = Designed(s.predicted, 3000, 3000);
  const double plain = EvaluateKeypointsWithCachedData(s.frame, s.ground, expected, s.view.keypoints);
  // 3 & 1 == 1 on the detected lines and 3 is odd: the overlap stays, the expected sum triples.
  const cv::Mat threes = expected * 3;
  // Coverage counts only pixels equal to 1, so the first and last rows go back to 1 to keep a
  // large box; with threes alone the score would be 0.0.
  threes.row(0).setTo(1, expected.row(0));
  threes.row(expected.rows - 1).setTo(1, expected.row(expected.rows - 1));
  const double tripled = EvaluateKeypointsWithCachedData(s.frame, s.ground, threes, s.view.keypoints);
  EXPECT_GT(plain, 0.0);
  // About 3000 / 18000 instead of 3000 / 6000; the tolerance absorbs the pixels reset to 1.
  EXPECT_NEAR(tripled, plain / 3, 0.01);
  EXPECT_NE(tripled, plain);
}

// The box the detected lines can reach gives the whole frame's score, bit for bit.
TEST(CachedScore, KnownBoxEqualsWholeFrame) {
  const Scene s;
  const TemplateSnapshot tmpl = FixtureTemplate(s.view.template_image);
  const TemplateImage image(s.view.template_image);
  CapturedLines lines;
  int compared = 0;
  for (double dx : {0.0, 6.0, -9.0}) {
    for (double scale : {1.0, 1.04, 0.95}) {
      Keypoints k = s.view.keypoints;
      for (Keypoint& p : k) {
        // Scales x about 320 and then shifts it: 420 with scale 1.04 and dx 6 becomes 430. Missing
        // points stay put, as moving (0, 0) would make it count as present.
        if (!IsMissingKeypoint(p)) p = Keypoint(320 + (p.x - 320) * scale + dx, p.y);
      }
      const InvalidMaskCheck c = CheckKeypointsWouldCauseInvalidMask(
          FrameContext{1, s.frame, tmpl, image}, k, WarpKeep::kMasks);
      // Rejected variants are skipped before their warped data is read.
      if (c.would_cause_error) continue;
      const WarpedData& d = *c.warped_data;
      const double whole =
          EvaluateKeypointsWithCachedData(s.frame, d.mask_ground, d.mask_lines_expected, k);
      const double boxed = EvaluateKeypointsWithCachedData(
          s.frame, d.mask_ground, d.mask_lines_expected, k, {}, &d.ground_box);
      // Exact equality is fair because both runs sum the same whole-number pixel values.
      EXPECT_EQ(whole, boxed);
      ++compared;
    }
  }
  // Keeps the test from passing with nearly all of the nine variants skipped.
  EXPECT_GE(compared, 5);
}

}  // namespace
}  // namespace mivra

#include "mivra/projection/score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/util/errors.h"

namespace mivra {
namespace {

constexpr int kW = 1920, kH = 1080;

TEST(NearEdges, InclusiveBoundaries) {
  EXPECT_EQ(NearEdges(100, 500, kW, kH, 100), unsigned(kLeft));
  EXPECT_EQ(NearEdges(101, 500, kW, kH, 100), 0u);
  EXPECT_EQ(NearEdges(kW - 100, 500, kW, kH, 100), unsigned(kRight));
  EXPECT_EQ(NearEdges(kW - 101, 500, kW, kH, 100), 0u);
  EXPECT_EQ(NearEdges(500, 100, kW, kH, 100), unsigned(kTop));
  EXPECT_EQ(NearEdges(500, kH - 100, kW, kH, 100), unsigned(kBottom));
  EXPECT_EQ(NearEdges(0, 0, kW, kH, 100), unsigned(kLeft | kTop));
  EXPECT_EQ(NearEdges(0, 0, 100, 1000, 100), unsigned(kLeft | kRight | kTop));  // narrow frame
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(NearEdges(nan, nan, kW, kH, 100), 0u);
}

TEST(CleanKeypoints, InsideIsHalfOpen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Keypoints in = {{-1, 10}, {kW, 10}, {10, -1}, {10, kH}, {0, 10}, {kW - 1, kH - 1},
                        {0, 0},   {inf, 5}, {-0.0, 0}};
  const Keypoints out = CleanKeypoints(in, kW, kH);
  const Keypoints expected = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 10}, {kW - 1, kH - 1},
                              {0, 0}, {0, 0}, {-0.0, 0}};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
  const Keypoints with_nan = CleanKeypoints({{nan, 5}}, kW, kH);
  EXPECT_TRUE(std::isnan(with_nan[0].x));  // no comparison holds for NaN: kept as present
  EXPECT_EQ(PresentNumbers(with_nan), std::vector<int>{1});
  EXPECT_EQ(FormatNumberList({}), "[]");
  EXPECT_EQ(FormatNumberList({23, 24}), "[23, 24]");
}

Keypoints Set(std::initializer_list<std::pair<int, Keypoint>> points) {
  Keypoints out(32, Keypoint(0, 0));
  for (const auto& [number, p] : points) out[number - 1] = p;
  return out;
}

TEST(Blacklist, EveryGroup) {
  const Keypoint mid1(700, 500), mid2(1200, 600);
  const Keypoint top1(600, 40), top2(1300, 90);
  const Keypoint left(50, 540), right(1870, 540);
  ASSERT_EQ(DefaultBlacklists().size(), 18u);
  for (const BlacklistGroup& g : DefaultBlacklists()) {
    const int a = int(g[0]), b = int(g[1]), c = int(g[2]), d = int(g[3]);
    // The tested pair missing: (0, 0) is near the left and the top border.
    EXPECT_TRUE(IsBlacklisted(Set({{c, mid1}, {d, mid2}}), kW, kH)) << a;
    // The tested pair along one border, or on opposite borders.
    EXPECT_TRUE(IsBlacklisted(Set({{a, top1}, {b, top2}, {c, mid1}, {d, mid2}}), kW, kH)) << a;
    EXPECT_FALSE(IsBlacklisted(Set({{a, left}, {b, right}, {c, mid1}, {d, mid2}}), kW, kH)) << a;
  }
  EXPECT_TRUE(IsBlacklisted(Keypoints(32, Keypoint(0, 0)), kW, kH));
  // Five present points are never in a group of four.
  EXPECT_FALSE(IsBlacklisted(Set({{1, mid1}, {2, mid2}, {3, top1}, {4, top2}, {5, left}}), kW, kH));
  // 23 and 24 both near the left border; far apart in the middle of the frame instead.
  EXPECT_TRUE(IsBlacklisted(Set({{23, {50, 30}}, {24, {60, 900}}}), kW, kH));
  EXPECT_FALSE(IsBlacklisted(Set({{23, {500, 500}}, {24, {600, 500}}}), kW, kH));
  // Only 27 present: group 1 qualifies through its two missing tested members.
  EXPECT_TRUE(IsBlacklisted(Set({{27, {1000, 500}}}), kW, kH));
  // A list too short for the tested member.
  try {
    IsBlacklisted(Keypoints(3, Keypoint(0, 0)), kW, kH);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "list index out of range");
  }
}

TEST(CountOverlap, EqualsTheCountOfTheBitwiseAnd) {
  // Views at odd offsets and widths around the 16-pixel steps, values other than 1, and input
  // the fast count does not take (another type, two sizes), against the plain two steps.
  cv::RNG rng(4);
  cv::Mat a(37, 90, CV_8UC1), b(37, 90, CV_8UC1);
  auto plain = [](const cv::Mat& x, const cv::Mat& y) {
    cv::Mat both;
    cv::bitwise_and(x, y, both);
    return static_cast<long long>(cv::countNonZero(both));
  };
  for (int round = 0; round < 20; ++round) {
    rng.fill(a, cv::RNG::UNIFORM, 0, 3);
    rng.fill(b, cv::RNG::UNIFORM, 0, 2);
    if (round % 2) b.setTo(255, b);
    for (const cv::Rect r : {cv::Rect(0, 0, 90, 37), cv::Rect(3, 1, 15, 7), cv::Rect(1, 2, 16, 30),
                             cv::Rect(5, 0, 17, 37), cv::Rect(7, 3, 83, 9), cv::Rect(0, 0, 1, 1)}) {
      EXPECT_EQ(CountOverlap(a(r), b(r)), plain(a(r), b(r))) << r << " round " << round;
    }
  }
  cv::Mat a16, b16;
  a.convertTo(a16, CV_16U);
  b.convertTo(b16, CV_16U);
  EXPECT_EQ(CountOverlap(a16, b16), plain(a16, b16));
  EXPECT_THROW(CountOverlap(a, b(cv::Rect(0, 0, 89, 37))), cv::Exception);
}

TEST(CountOverlapBits, EqualsTheCountsOfThePlainMasks) {
  // Boxes at every alignment to the 64-pixel words, overlapping or not, against the plain
  // count of the bitwise and of two frame-sized 0/1 masks that are 0 outside their boxes.
  cv::RNG rng(8);
  const cv::Size frame(300, 40);
  for (int round = 0; round < 300; ++round) {
    auto random_box = [&] {
      const int x = rng.uniform(0, frame.width), y = rng.uniform(0, frame.height);
      return cv::Rect(x, y, rng.uniform(1, frame.width - x + 1), rng.uniform(1, frame.height - y + 1));
    };
    const cv::Rect lines_box = random_box(), predicted_box = random_box();
    cv::Mat lines = cv::Mat::zeros(frame, CV_8UC1), predicted = cv::Mat::zeros(frame, CV_8UC1);
    rng.fill(lines(lines_box), cv::RNG::UNIFORM, 0, 2);
    rng.fill(predicted(predicted_box), cv::RNG::UNIFORM, 0, 2);
    BitImage bits;
    bits.box = predicted_box;
    bits.first_word = predicted_box.x >> 6;
    bits.words = ((predicted_box.x + predicted_box.width - 1) >> 6) - bits.first_word + 1;
    bits.bits.assign(static_cast<size_t>(bits.words) * predicted_box.height, 0);
    for (int r = 0; r < predicted_box.height; ++r) {
      PackRowBits(predicted.ptr<uchar>(predicted_box.y + r) + predicted_box.x, predicted_box.x,
                  predicted_box.x + predicted_box.width, &bits.bits[static_cast<size_t>(r) * bits.words],
                  nullptr);
    }
    EXPECT_EQ(CountLineBits(bits), cv::countNonZero(predicted));
    cv::Mat both;
    cv::bitwise_and(lines, predicted, both);
    const cv::Rect common = lines_box & predicted_box;
    const long long overlap =
        common.empty() ? 0 : CountOverlapBits(lines(lines_box), lines_box, bits, common);
    EXPECT_EQ(overlap, cv::countNonZero(both)) << lines_box << " " << predicted_box;
  }
}

TEST(ScoreLineMasks, CoverageBoundaryAtTwentyPercent) {
  cv::Mat expected = cv::Mat::zeros(50, 100, CV_8U), predicted = cv::Mat::zeros(50, 100, CV_8U);
  expected.at<uchar>(0, 0) = 1;
  expected.at<uchar>(25, 40) = 1;  // box 40 x 25 = 1000 = 20 % of 5000: passes
  KeypointScore s = ScoreLineMasks(expected, predicted, 50, 100);
  EXPECT_EQ(s.outcome, ScoreOutcome::kAccepted);
  expected.at<uchar>(25, 40) = 0;
  expected.at<uchar>(25, 39) = 1;  // 975: below
  s = ScoreLineMasks(expected, predicted, 50, 100);
  EXPECT_EQ(s.outcome, ScoreOutcome::kSmallCoverage);
  EXPECT_EQ(s.line, "bbox_area / frame_area < 0.2");
  EXPECT_FALSE(s.score.integer_zero);
  cv::Mat row = cv::Mat::zeros(50, 100, CV_8U);
  row.row(10).setTo(1);  // one row: area 0
  EXPECT_EQ(ScoreLineMasks(row, predicted, 50, 100).outcome, ScoreOutcome::kSmallCoverage);
}

TEST(ScoreLineMasks, CoverageBoxOfAMaskWhoseRowsAreNotAligned) {
  // The lines' box is 3 x 3 (area 2 x 2 = 4 of 15 pixels: passes); a box that misses the
  // pixel in column 2 (OpenCV's box of this mask image) would be 2 wide (2 of 15: below).
  const cv::Mat lines = (cv::Mat_<uchar>(5, 3) << 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0);
  const KeypointScore s = ScoreLineMasks(lines, lines, 5, 3);
  EXPECT_EQ(s.outcome, ScoreOutcome::kAccepted);
  EXPECT_NEAR(s.score.value, 1.0, 1e-6);
}

TEST(ScoreLineMasks, NoiseBoundaryAtNinetyPercentAndTheQuotient) {
  auto masks = [](int n_expected, int n_stray, int n_overlap) {
    cv::Mat e = cv::Mat::zeros(100, 100, CV_8U), p = cv::Mat::zeros(100, 100, CV_8U);
    e.at<uchar>(99, 99) = 1;  // the box spans the frame
    for (int i = 0; i < n_expected - 1; ++i) e.at<uchar>(0, i) = 1;
    for (int i = 0; i < n_overlap; ++i) p.at<uchar>(0, i) = 1;
    for (int i = 0; i < n_stray; ++i) p.at<uchar>(50 + i / 100, i % 100) = 1;
    return std::make_pair(e, p);
  };
  auto [e90, p90] = masks(10, 90, 0);  // 90 / 100 stray: passes, scores 0
  KeypointScore s = ScoreLineMasks(e90, p90, 100, 100);
  EXPECT_EQ(s.outcome, ScoreOutcome::kAccepted);
  EXPECT_EQ(s.score.value, 0.0);
  auto [e901, p901] = masks(99, 901, 0);  // 901 / 1000
  s = ScoreLineMasks(e901, p901, 100, 100);
  EXPECT_EQ(s.outcome, ScoreOutcome::kNoise);
  EXPECT_EQ(s.line, "threshold exceeded");
  auto [e, p] = masks(80, 30, 60);
  s = ScoreLineMasks(e, p, 100, 100);
  EXPECT_EQ(s.outcome, ScoreOutcome::kAccepted);
  EXPECT_EQ(s.score.value, 60.0 / (80.0 + 1e-8));
  auto [ef, pf] = masks(80, 0, 79);
  pf.at<uchar>(99, 99) = 1;  // every expected pixel detected: just below 1
  s = ScoreLineMasks(ef, pf, 100, 100);
  EXPECT_EQ(s.score.value, 80.0 / (80.0 + 1e-8));
  EXPECT_LT(s.score.value, 1.0);
}

TEST(ScoreKeypointsForFrame, BlacklistIsTheIntegerZeroAndFailuresAreCaught) {
  const cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(40, 120, 50));
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  Keypoints tmpl;
  for (int i = 0; i < 32; ++i) tmpl.emplace_back(i * 30 + 5, i * 20 + 5);
  const cv::Mat image(680, 1050, CV_8UC3, cv::Scalar::all(90));

  KeypointScore s = ScoreKeypointsForFrame(tmpl, Keypoints(32, Keypoint(0, 0)), image, edges);
  EXPECT_TRUE(s.score.integer_zero);
  EXPECT_EQ(s.line, "Suspect keypoints!: []");

  s = ScoreKeypointsForFrame(tmpl, Set({{23, {500, 500}}, {24, {600, 500}}}), image, edges);
  EXPECT_FALSE(s.score.integer_zero);
  EXPECT_EQ(s.line,
            "InvalidMask or ValueError in keypoint evaluation: At least 4 valid keypoints are "
            "required for homography.");

  s = ScoreKeypointsForFrame(tmpl, Keypoints(3, Keypoint(0, 0)), image, edges);
  EXPECT_EQ(s.line, "Unexpected error in keypoint evaluation: list index out of range");

}

}  // namespace
}  // namespace mivra

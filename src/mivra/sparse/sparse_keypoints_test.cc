#include "mivra/sparse/sparse_keypoints.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

SourceKeypoints StandardTemplate() { return SourceKeypoints::FromTable(TemplateKeypoints()); }
SourceKeypoints Football() { return SourceKeypoints::FromTable(FootballKeypoints()); }

std::vector<PixelPoint> AllZero(size_t n) { return std::vector<PixelPoint>(n, PixelPoint(0, 0)); }

TEST(ScaleTemplatePlainly, StandardTemplateTo1280x720) {
  std::vector<PixelPoint> scaled = AllZero(32);
  ScaleTemplatePlainly(StandardTemplate(), SparseScaleFactor(1280, 1045),
                       SparseScaleFactor(720, 675), &scaled);
  EXPECT_EQ(scaled[0], PixelPoint(6, 5));       // 5 * 1280 / 1045 = 6.12
  EXPECT_EQ(scaled[29], PixelPoint(1280, 720));
  EXPECT_EQ(scaled[13], PixelPoint(646, 5));    // 527 * 1280 / 1045 = 645.51
}

TEST(ScaleTemplatePlainly, HalvesGoToEvenAndAbsentPointsStay) {
  // sx = 3 / 2 = 1.5: x 1 -> 1.5 -> 2, 3 -> 4.5 -> 4, 5 -> 7.5 -> 8.
  const SourceKeypoints source(std::vector<TemplatePoint>{
      {1, 2}, {3, 2}, {5, 2}, {0, 4}, {4, -1}, {-3, -3}, {NAN, 2}});
  std::vector<PixelPoint> scaled(7, PixelPoint(-9, -9));
  ScaleTemplatePlainly(source, SparseScaleFactor(3, 2), SparseScaleFactor(5, 2), &scaled);
  const std::vector<PixelPoint> expected = {{2, 5}, {4, 5}, {8, 5},  {-9, -9},
                                            {-9, -9}, {-9, -9}, {-9, -9}};
  EXPECT_EQ(scaled, expected);
}

TEST(SparseScaleFactor, ZeroTemplateExtentCountsAsOne) {
  EXPECT_EQ(SparseScaleFactor(1280, 0.0), 1280.0);
  EXPECT_EQ(SparseScaleFactor(1280, 1045.0), 1280.0 / 1045.0);
}

TEST(GenerateSparseTemplateKeypoints, PlainPathWithoutFrameOrTemplate) {
  SparseTemplateState state;
  state.football_keypoints = Football();
  // Template state unset: the football table is the source, the frame does not matter.
  const PredictedLinesFn never = [](const cv::Mat&) -> cv::Mat {
    ADD_FAILURE() << "line detection ran";
    return cv::Mat();
  };
  std::vector<PixelPoint> expected = AllZero(32);
  expected[14] = {646, 302};
  expected[15] = {646, 430};
  expected[30] = {496, 363};
  expected[31] = {790, 363};
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &never, state), expected);
  // Template keypoints set, no frame: the whole template scaled.
  state.template_keypoints = StandardTemplate();
  state.template_image = cv::Mat(680, 1050, CV_8UC3, cv::Scalar::all(90));
  const std::vector<PixelPoint> plain = GenerateSparseTemplateKeypoints(1280, 720, nullptr, state);
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(plain[0], PixelPoint(6, 5));
  EXPECT_EQ(plain[29], PixelPoint(1280, 720));
  // Template keypoints set, no image: plain as well.
  state.template_image.reset();
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &never, state), plain);
  // An empty source gives an empty result.
  state.template_keypoints = SourceKeypoints();
  EXPECT_TRUE(GenerateSparseTemplateKeypoints(1280, 720, nullptr, state).empty());
}

TEST(GenerateBasicSparseTemplateKeypoints, ScalesTheFootballTable) {
  std::vector<PixelPoint> expected = AllZero(32);
  expected[14] = {646, 302};
  expected[15] = {646, 430};
  expected[30] = {496, 363};
  expected[31] = {790, 363};
  EXPECT_EQ(GenerateBasicSparseTemplateKeypoints(1280, 720, Football()), expected);

  std::vector<PixelPoint> same = AllZero(32);
  for (int i : {14, 15, 30, 31}) same[i] = {FootballKeypoints()[i].x, FootballKeypoints()[i].y};
  EXPECT_EQ(GenerateBasicSparseTemplateKeypoints(1045, 675, Football()), same);

  const auto zero_width = GenerateBasicSparseTemplateKeypoints(0, 720, Football());
  for (const auto& p : zero_width) EXPECT_EQ(p.x, 0);
  const auto negative = GenerateBasicSparseTemplateKeypoints(-1280, 720, Football());
  EXPECT_EQ(negative[14], PixelPoint(-646, 302));
}

TEST(GenerateBasicSparseTemplateKeypoints, ScalesNegativePointsAndNeedsThirtyTwo) {
  std::vector<TemplatePoint> table(32, TemplatePoint{-10, 20});
  const auto scaled = GenerateBasicSparseTemplateKeypoints(2090, 1350, SourceKeypoints(table));
  EXPECT_EQ(scaled[0], PixelPoint(-20, 40));
  table.resize(31);
  try {
    GenerateBasicSparseTemplateKeypoints(1280, 720, SourceKeypoints(table));
    FAIL() << "short table accepted";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "list index out of range");
  }
}

}  // namespace
}  // namespace mivra

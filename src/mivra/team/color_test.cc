/*
 * Checks the feature functions on inputs whose answers can be worked out by hand: table rows on
 * either side of the size limits, and tiny images built from chosen HSV values, then converted to
 * the BGR the signature takes.
 */
#include "mivra/team/color.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace mivra {
namespace {

TEST(JerseyWindow, Table) {
  struct Case {
    int64_t h, w;
    bool closeup;
    JerseyWindow want;
  } cases[] = {
      {300, 9, false, {}},             // too narrow
      {100, 120, false, {}},           // 12000 pixels is not more than 12000
      {101, 10, true, {0, 60, 0, 9}},  // taller than 100
      {100, 121, true, {0, 60, 6, 114}},
      {200, 80, true, {0, 120, 4, 76}},
  };
  for (const Case& c : cases) {
    auto w = JerseyWindowOf(c.h, c.w);
    ASSERT_EQ(w.has_value(), c.closeup) << c.h << "x" << c.w;
    if (!w) continue;
    EXPECT_EQ(w->row_begin, c.want.row_begin);
    EXPECT_EQ(w->row_end, c.want.row_end);
    EXPECT_EQ(w->col_begin, c.want.col_begin);
    EXPECT_EQ(w->col_end, c.want.col_end);
  }
}

TEST(ColorSignature, UniformRegion) {
  // A BGR colour whose 8-bit hue is 62.
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(62, 200, 180)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  cv::Mat region(20, 30, CV_8UC3, bgr.at<cv::Vec3b>(0, 0));
  cv::Mat check;
  cv::cvtColor(region, check, cv::COLOR_BGR2HSV);
  // Read back from the region, because 8-bit rounding on the way through BGR can shift the hue.
  const int hue = check.at<cv::Vec3b>(0, 0)[0];
  auto sig = ColorSignature(region);
  EXPECT_EQ(sig[0], static_cast<double>(static_cast<float>(hue) / 255.0f));
  // Identical pixels have no spread, so the deviations of H, S, V (3 to 5) and L, a (8, 9) are
  // exactly zero.
  for (int k : {3, 4, 5, 8, 9}) EXPECT_EQ(sig[k], 0.0) << k;
  EXPECT_EQ(sig[10], (hue / 5) * 5 / 180.0);
}

TEST(ColorSignature, DominantHueTieAndGrey) {
  // Two hue bins with equal counts: the lower bin wins.
  cv::Mat hsv(2, 2, CV_8UC3), bgr;
  // The higher hue comes first in pixel order, so taking the first hue seen would give 100 and
  // fail.
  hsv.at<cv::Vec3b>(0, 0) = {100, 255, 255};
  hsv.at<cv::Vec3b>(0, 1) = {100, 255, 255};
  hsv.at<cv::Vec3b>(1, 0) = {20, 255, 255};
  hsv.at<cv::Vec3b>(1, 1) = {20, 255, 255};
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  EXPECT_EQ(ColorSignature(bgr)[10], 20 / 180.0);
  cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(7));
  EXPECT_THROW(ColorSignature(grey), cv::Exception);
}

TEST(SpatialPosition, Table) {
  EXPECT_EQ(SpatialPosition({0, 0, 1920, 1080}, 1920, 1080), std::make_pair(0.5, 0.5));
  EXPECT_EQ(SpatialPosition({0, 0, 100, 100}, 0, 200).first, 0.5);
  EXPECT_EQ(SpatialPosition({0, 0, 100, 100}, -4, 200).second, 0.25);
  // The centre x is 1950 in a width of 1920: shares are not clamped to 1.
  EXPECT_GT(SpatialPosition({1900, 0, 2000, 100}, 1920, 1080).first, 1.0);
}

}  // namespace
}  // namespace mivra

/*
 * Checks the drawn pitch by its pixels: two greys only, one connected line network, keypoints on
 * painted lines.
 */
#include "mivra/testing/pitch_template.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "mivra/records/pitch.h"

namespace mivra {
namespace {

TEST(DrawPitchTemplate, GreyGroundWhiteLinesOneConnectedNetwork) {
  const cv::Mat image = DrawPitchTemplate();
  ASSERT_EQ(image.size(), cv::Size(1050, 680));
  ASSERT_EQ(image.type(), CV_8UC3);
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  const int lines = cv::countNonZero(grey == 255);
  // The counts add up to the full image only without a third grey, so a blended line edge would
  // fail.
  EXPECT_EQ(cv::countNonZero(grey == 90) + lines, 1050 * 680);
  cv::Mat labels;
  EXPECT_EQ(cv::connectedComponents(grey > 200, labels), 2);  // background + one network
  for (int i = 0; i < kNumPitchKeypoints; ++i) {
    const cv::Point p = TemplateKeypoints()[i];
    // Zero-based: these are keypoints 9 and 22 in the failure message.
    if (i == 8 || i == 21) continue;  // penalty spots are not painted
    EXPECT_EQ(grey.at<uchar>(p), 255) << "keypoint " << i + 1;
  }
}

}  // namespace
}  // namespace mivra

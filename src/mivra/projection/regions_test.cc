/*
 * Holds the run-based region functions to OpenCV's own answers, so no expected number is written
 * down. Shapes drawn by hand, seeded random masks and masks of the drawn pitch go through one
 * helper, which compares the region count and the outer boxes. A last test checks that other pixel
 * types throw.
 */
#include "mivra/projection/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/testing/pitch_template.h"

namespace mivra {
namespace {

std::vector<cv::Rect> ContourBoxes(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> boxes;
  for (const auto& c : contours) boxes.push_back(cv::boundingRect(c));
  return boxes;
}

// Orders by all four fields, since neither side promises an order and boxes may share a corner.
std::vector<cv::Rect> Sorted(std::vector<cv::Rect> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
  });
  return boxes;
}

void ExpectAsOpenCv(const cv::Mat& mask, const std::string& name) {
  cv::Mat labels;
  // The label count includes the background, even for a mask without 0 pixels.
  EXPECT_EQ(CountRegions(mask), cv::connectedComponents(mask, labels, 8) - 1) << name;
  EXPECT_EQ(Sorted(OutermostRegionBoxes(mask)), Sorted(ContourBoxes(mask))) << name;
}

TEST(Regions, AsOpenCvOnNestedShapes) {
  cv::Mat m = cv::Mat::zeros(60, 83, CV_8UC1);
  cv::rectangle(m, cv::Rect(2, 2, 70, 50), cv::Scalar(1), 1);       // a ring
  cv::rectangle(m, cv::Rect(10, 10, 30, 30), cv::Scalar(1), 2);     // a ring inside it
  cv::circle(m, cv::Point(25, 25), 2, cv::Scalar(1), cv::FILLED);   // a spot inside that
  cv::rectangle(m, cv::Rect(50, 10, 15, 15), cv::Scalar(255), 1);   // a second inner ring
  m.at<uchar>(17, 57) = 7;                                          // a pixel in its hole
  m.at<uchar>(55, 80) = 1;                                          // outside, at the edge
  // Regions touching only diagonally are one; 0 pixels touching only diagonally are not.
  m.at<uchar>(0, 0) = 1;
  // This pixel also touches the outer ring's corner at (2, 2), so that region's box starts at (0,
  // 0). The mask has 6 regions, 2 of them outermost: this one and the edge pixel.
  m.at<uchar>(1, 1) = 1;
  ExpectAsOpenCv(m, "nested");
  cv::Mat ring_open = m.clone();
  // Still 6 regions, but now 4 are outermost; the spot and the single pixel stay inside closed
  // rings.
  ring_open.at<uchar>(2, 30) = 0;  // the outer ring opened: its inner shapes come out
  ExpectAsOpenCv(ring_open, "opened");
  // A diagonal gap does not open a ring to 4-connected 0 pixels.
  cv::Mat diagonal = cv::Mat::zeros(9, 9, CV_8UC1);
  const cv::Point pts[] = {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {6, 5}, {5, 6}, {4, 7}, {3, 6},
                           {2, 5}, {1, 4}, {2, 3}, {3, 2}};
  for (const cv::Point& p : pts) diagonal.at<uchar>(p) = 1;
  diagonal.at<uchar>(4, 4) = 1;
  ExpectAsOpenCv(diagonal, "diamond with a centre");
}

TEST(Regions, AsOpenCvOnRandomMasksAndTheTemplate) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    const int rows = 1 + static_cast<int>(rng() % 40), cols = 1 + static_cast<int>(rng() % 70);
    cv::Mat m(rows, cols, CV_8UC1);
    // Percentage of non-zero pixels, 0 to 99; their values span 1 to 255, so any non-zero value
    // must count.
    const unsigned density = rng() % 100;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) m.at<uchar>(y, x) = rng() % 100 < density ? 1 + rng() % 255 : 0;
    }
    ExpectAsOpenCv(m, "random " + std::to_string(i));
    // A view's rows are not contiguous once cols reaches 3: 70 columns give a view of 47 starting
    // at column 23, so the row step must be respected.
    ExpectAsOpenCv(m(cv::Rect(0, 0, cols, rows)).colRange(cols / 3, cols), "view " + std::to_string(i));
  }
  cv::Mat grey;
  cv::cvtColor(DrawPitchTemplate(), grey, cv::COLOR_BGR2GRAY);
  ExpectAsOpenCv(grey > 200, "template lines");
  ExpectAsOpenCv(grey > 10, "template ground");
  ExpectAsOpenCv(cv::Mat::zeros(5, 9, CV_8UC1), "empty");
  ExpectAsOpenCv(cv::Mat::ones(5, 9, CV_8UC1), "full");
}

TEST(Regions, RefusesOtherTypes) {
  EXPECT_THROW(CountRegions(cv::Mat::zeros(3, 3, CV_32S)), std::invalid_argument);
  EXPECT_THROW(OutermostRegionBoxes(cv::Mat::zeros(3, 3, CV_8UC3)), std::invalid_argument);
}

}  // namespace
}  // namespace mivra

#include "mivra/imaging/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/imaging/bit_image.h"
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

// The box of the non-zero pixels as a point set (OpenCV's box of a mask image misses pixels
// in the first bytes of rows that do not start on a 4-byte boundary).
cv::Rect PointsBox(const cv::Mat& mask) {
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

std::vector<cv::Rect> Sorted(std::vector<cv::Rect> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
  });
  return boxes;
}

// Every answer of the runs against OpenCV's: count, box, regions, outer contours' boxes, and
// whether some outer box passes a test (squares; boxes at least 3 wide).
void ExpectAsOpenCv(const cv::Mat& mask, const std::string& name) {
  cv::Mat labels;
  EXPECT_EQ(CountRegions(mask), cv::connectedComponents(mask, labels, 8) - 1) << name;
  const std::vector<cv::Rect> contour_boxes = ContourBoxes(mask);
  EXPECT_EQ(Sorted(OutermostRegionBoxes(mask)), Sorted(contour_boxes)) << name;
  MaskRuns runs;
  ScanMaskRuns(mask, &runs);
  EXPECT_EQ(runs.count, cv::countNonZero(mask)) << name;
  EXPECT_EQ(runs.box, PointsBox(mask)) << name;
  EXPECT_EQ(CountRegions(runs), CountRegions(mask)) << name;
  // The same runs from the mask held as bits.
  BitImage bits;
  bits.FromMask(mask, cv::Rect(0, 0, mask.cols, mask.rows));
  MaskRuns from_bits;
  ScanBitRuns(bits.bits.data(), static_cast<size_t>(bits.words), mask.rows, mask.cols, &from_bits);
  EXPECT_TRUE(std::equal(runs.runs.begin(), runs.runs.end(), from_bits.runs.begin(), from_bits.runs.end(),
                         [](const MaskRuns::Run& a, const MaskRuns::Run& b) { return a.s == b.s && a.e == b.e; }))
      << name;
  EXPECT_EQ(from_bits.first, runs.first) << name;
  EXPECT_EQ(from_bits.top, runs.top) << name;
  EXPECT_EQ(from_bits.cols, runs.cols) << name;
  EXPECT_EQ(from_bits.count, runs.count) << name;
  EXPECT_EQ(from_bits.box, runs.box) << name;
  const std::function<bool(const cv::Rect&)> tests[] = {
      [](const cv::Rect& r) { return r.width == r.height; },
      [](const cv::Rect& r) { return r.width >= 3; }};
  for (const auto& test : tests) {
    EXPECT_EQ(AnyOutermostRegionBox(runs, test),
              std::any_of(contour_boxes.begin(), contour_boxes.end(), test))
        << name;
  }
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
  m.at<uchar>(1, 1) = 1;
  ExpectAsOpenCv(m, "nested");
  cv::Mat ring_open = m.clone();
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
    const unsigned density = rng() % 100;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) m.at<uchar>(y, x) = rng() % 100 < density ? 1 + rng() % 255 : 0;
    }
    ExpectAsOpenCv(m, "random " + std::to_string(i));
    ExpectAsOpenCv(m(cv::Rect(0, 0, cols, rows)).colRange(cols / 3, cols), "view " + std::to_string(i));
  }
  cv::Mat grey;
  cv::cvtColor(DrawPitchTemplate(), grey, cv::COLOR_BGR2GRAY);
  ExpectAsOpenCv(grey > 200, "template lines");
  ExpectAsOpenCv(grey > 10, "template ground");
  ExpectAsOpenCv(cv::Mat::zeros(5, 9, CV_8UC1), "empty");
  ExpectAsOpenCv(cv::Mat::ones(5, 9, CV_8UC1), "full");
}

// Rows of runs of every length, so that runs start and end anywhere in and across the
// scanner's blocks; masks touching the borders; single pixels in the corners; long rows.
TEST(Regions, AsOpenCvOnLongRunsAndBorders) {
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    const int rows = 1 + static_cast<int>(rng() % 30), cols = 1 + static_cast<int>(rng() % 300);
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
    const int longest = 1 + static_cast<int>(rng() % (i % 2 == 0 ? 60 : 250));
    for (int y = 0; y < rows; ++y) {
      bool on = rng() % 2 == 0;
      for (int x = 0; x < cols;) {
        const int length = 1 + static_cast<int>(rng() % static_cast<unsigned>(longest));
        if (on) m.row(y).colRange(x, std::min(cols, x + length)).setTo(1 + rng() % 255);
        x += length;
        on = !on;
      }
    }
    ExpectAsOpenCv(m, "runs " + std::to_string(i));
  }
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 40), cv::Size(5000, 1), cv::Size(33, 17)}) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    cv::Mat corners = cv::Mat::zeros(size, CV_8UC1);
    corners.at<uchar>(0, 0) = corners.at<uchar>(size.height - 1, size.width - 1) = 1;
    corners.at<uchar>(0, size.width - 1) = corners.at<uchar>(size.height - 1, 0) = 1;
    ExpectAsOpenCv(corners, "corners " + name);
    cv::Mat frame = cv::Mat::zeros(size, CV_8UC1);
    cv::rectangle(frame, cv::Rect(cv::Point(0, 0), size), cv::Scalar(1), 1);
    ExpectAsOpenCv(frame, "border " + name);
    ExpectAsOpenCv(cv::Mat::ones(size, CV_8UC1), "full " + name);
    ExpectAsOpenCv(cv::Mat::zeros(size, CV_8UC1), "empty " + name);
  }
  cv::Mat diagonal = cv::Mat::zeros(40, 40, CV_8UC1);
  diagonal(cv::Rect(0, 0, 20, 20)).setTo(1);
  diagonal(cv::Rect(20, 20, 20, 20)).setTo(1);  // one region by the corner, two squares' box
  ExpectAsOpenCv(diagonal, "squares touching at a corner");
}

TEST(NonZeroBox, IsTheBoxOfThePixelPositions) {
  const auto plain = [](const cv::Mat& m) {
    std::vector<cv::Point> points;
    cv::findNonZero(m, points);
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
  };
  // Found by OpenCV's box of the mask image as 2 x 3: the pixel in column 2 of row 3, which
  // starts at byte 9, is missed.
  const cv::Mat missed = (cv::Mat_<uchar>(5, 3) << 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0);
  EXPECT_EQ(NonZeroBox(missed), cv::Rect(0, 1, 3, 3));
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const int h = 1 + static_cast<int>(rng() % 9), w = 1 + static_cast<int>(rng() % 11);
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) m.at<uchar>(y, x) = rng() % 4 == 0 ? static_cast<uchar>(rng()) : 0;
    }
    ASSERT_EQ(NonZeroBox(m), plain(m)) << m;
    const cv::Rect inner(0, 0, std::max(1, w - 1), h);  // a view whose rows are not contiguous
    ASSERT_EQ(NonZeroBox(m(inner)), plain(m(inner))) << m;
  }
  EXPECT_EQ(NonZeroBox(cv::Mat::zeros(4, 4, CV_8UC1)), cv::Rect());
}

TEST(Regions, RefusesOtherTypes) {
  EXPECT_THROW(CountRegions(cv::Mat::zeros(3, 3, CV_32S)), std::invalid_argument);
  EXPECT_THROW(OutermostRegionBoxes(cv::Mat::zeros(3, 3, CV_8UC3)), std::invalid_argument);
  MaskRuns runs;
  EXPECT_THROW(ScanMaskRuns(cv::Mat::zeros(3, 3, CV_8SC1), &runs), std::invalid_argument);
}

}  // namespace
}  // namespace mivra

#include "mivra/projection/masks.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <random>
#include <string>
#include <vector>

#include "mivra/util/errors.h"

namespace mivra {
namespace {

const cv::Scalar kGround(90, 90, 90);
const cv::Scalar kLine(255, 255, 255);

// A 100 x 100 warped template: black, with ground and line regions painted in.
cv::Mat Canvas() { return cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(0)); }

// The message of the first rule that fails, or "" when every rule passes.
std::string Rejection(const cv::Mat& image) {
  try {
    ExtractMasksForGroundAndLines(image);
    return "";
  } catch (const InvalidMask& e) {
    return e.what();
  }
}

// A tilted ground quadrilateral holding a 30 x 2 line bar: passes every rule.
cv::Mat PlausibleProjection() {
  cv::Mat img = Canvas();
  std::vector<cv::Point> quad = {{10, 20}, {90, 10}, {95, 80}, {5, 90}};
  cv::fillConvexPoly(img, quad, kGround);
  cv::rectangle(img, cv::Rect(30, 50, 30, 2), kLine, cv::FILLED);
  return img;
}

TEST(TemplateMasks, GreyThresholdsAreStrict) {
  // Grey 10 is not ground and 11 is; 200 is not line and 201 is.
  cv::Mat img(1, 4, CV_8UC3);
  img.at<cv::Vec3b>(0, 0) = {10, 10, 10};
  img.at<cv::Vec3b>(0, 1) = {11, 11, 11};
  img.at<cv::Vec3b>(0, 2) = {200, 200, 200};
  img.at<cv::Vec3b>(0, 3) = {201, 201, 201};
  TemplateMasks m = ExtractMasksNoValidation(img);
  EXPECT_EQ(m.ground.type(), CV_8UC1);
  EXPECT_EQ(m.ground.at<uchar>(0, 0), 0);
  EXPECT_EQ(m.ground.at<uchar>(0, 1), 1);
  EXPECT_EQ(m.ground.at<uchar>(0, 3), 1);
  EXPECT_EQ(m.lines.at<uchar>(0, 2), 0);
  EXPECT_EQ(m.lines.at<uchar>(0, 3), 1);
}

TEST(TemplateMasks, NoValidationOnBlackGivesEmptyMasks) {
  TemplateMasks m = ExtractMasksNoValidation(Canvas());
  EXPECT_EQ(cv::countNonZero(m.ground), 0);
  EXPECT_EQ(cv::countNonZero(m.lines), 0);
}

TEST(TemplateMasks, SevenRulesInOrderAtTheirBoundaries) {
  struct Case {
    const char* name;
    cv::Mat image;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"all black", Canvas(), "No projected ground (empty mask)"});

  cv::Mat full = Canvas();
  full.setTo(kGround);
  cv::rectangle(full, cv::Rect(0, 0, 100, 100), kLine, 3);
  cases.push_back({"whole frame (coverage never reached)", full,
                   "Projected ground should not be rectangular"});
  cv::Mat pixel = Canvas();
  pixel.at<cv::Vec3b>(40, 40) = {90, 90, 90};
  cases.push_back({"single pixel", pixel, "Projected ground should not be rectangular"});
  cv::Mat row = Canvas();
  cv::line(row, {5, 50}, {80, 50}, kGround);
  cases.push_back({"one row", row, "Projected ground should not be rectangular"});
  cv::Mat rect = Canvas();
  cv::rectangle(rect, cv::Rect(20, 20, 50, 40), kGround, cv::FILLED);
  cv::rectangle(rect, cv::Rect(30, 30, 30, 2), kLine, cv::FILLED);
  cases.push_back({"upright rectangle", rect, "Projected ground should not be rectangular"});
  cv::Mat notch = rect.clone();
  notch.at<cv::Vec3b>(20, 20) = {0, 0, 0};
  cases.push_back({"rectangle less one pixel", notch, ""});

  cv::Mat two = PlausibleProjection();
  cv::line(two, {0, 99}, {99, 99}, kGround);  // a second region, separated by a gap
  two.at<cv::Vec3b>(99, 99) = {0, 0, 0};
  cases.push_back({"two regions", two, "Projected ground should be a single object, detected 2"});
  cv::Mat touching = Canvas();
  cv::rectangle(touching, cv::Rect(10, 10, 40, 40), kGround, cv::FILLED);
  cv::rectangle(touching, cv::Rect(50, 50, 40, 40), kGround, cv::FILLED);  // corner contact
  cv::rectangle(touching, cv::Rect(15, 20, 30, 2), kLine, cv::FILLED);
  cases.push_back({"regions touching at a corner", touching, ""});

  // 90 % exactly: the frame less a 20 x 50 block (1000 pixels) at one corner.
  cv::Mat ninety = Canvas();
  ninety.setTo(kGround);
  cv::rectangle(ninety, cv::Rect(0, 0, 20, 50), cv::Scalar::all(0), cv::FILLED);
  cv::rectangle(ninety, cv::Rect(40, 60, 30, 2), kLine, cv::FILLED);
  cases.push_back({"ground at 90 %", ninety,
                   "Projected ground covers more than 90.00% of the image surface which is "
                   "unrealistic"});
  cv::Mat below = ninety.clone();
  cv::rectangle(below, cv::Rect(20, 0, 10, 1), cv::Scalar::all(0), cv::FILLED);  // 89.9 %
  cases.push_back({"ground at 89.9 %", below, ""});

  cv::Mat no_lines = Canvas();
  std::vector<cv::Point> quad = {{10, 20}, {90, 10}, {95, 80}, {5, 90}};
  cv::fillConvexPoly(no_lines, quad, cv::Scalar::all(200));
  cases.push_back({"ground without grey above 200", no_lines, "No projected lines"});

  cv::Mat spot = PlausibleProjection();
  spot.at<cv::Vec3b>(70, 70) = {255, 255, 255};
  cases.push_back({"isolated line pixel", spot, "A projected line is too wide"});
  cv::Mat diagonal = Canvas();
  cv::fillConvexPoly(diagonal, quad, kGround);
  cv::line(diagonal, {30, 30}, {60, 60}, kLine, 1, cv::LINE_8);
  cases.push_back({"45 degree line", diagonal, "A projected line is too wide"});
  cases.push_back({"plausible", PlausibleProjection(), ""});

  for (const Case& c : cases) EXPECT_EQ(Rejection(c.image), c.message) << c.name;
}

TEST(TemplateMasks, ValidatorsCalledDirectly) {
  EXPECT_NO_THROW(ValidateMaskGround(cv::Mat::zeros(10, 10, CV_8U)));
  try {
    ValidateMaskLines(cv::Mat::ones(10, 10, CV_8U));
    FAIL();
  } catch (const InvalidMask& e) {
    EXPECT_STREQ(e.what(), "Projected lines cover the entire image surface");
  }
  // A frame fully covered by ground that is not rectangular cannot exist; the share rule
  // itself formats the percentage with two decimals.
  cv::Mat m = cv::Mat::ones(100, 100, CV_8U);
  m.at<uchar>(0, 0) = 0;
  m.rowRange(0, 4).colRange(0, 10).setTo(0);  // 40 zeros: 99.60 %
  try {
    ValidateMaskGround(m);
    FAIL();
  } catch (const InvalidMask& e) {
    EXPECT_STREQ(e.what(),
                 "Projected ground covers more than 99.60% of the image surface which is "
                 "unrealistic");
  }
}

// An empty mask has no region and no line: the labelling's answer for an all-zero mask
// (OpenCV's own labelling reads outside an empty image).
TEST(TemplateMasks, EmptyMasksHaveNoRegion) {
  for (const cv::Size size : {cv::Size(0, 0), cv::Size(5, 0), cv::Size(0, 5)}) {
    const cv::Mat empty(size, CV_8U);
    EXPECT_EQ(CountLabels(empty), 1) << size;
    EXPECT_NO_THROW(ValidateMaskGround(empty)) << size;
    EXPECT_FALSE(HasAWideLine(empty)) << size;
  }
}

TEST(TemplateMasks, WideLineIsASquareOutermostBox) {
  cv::Mat bar = cv::Mat::zeros(20, 20, CV_8U);
  bar(cv::Rect(2, 2, 10, 3)).setTo(1);
  EXPECT_FALSE(HasAWideLine(bar));
  EXPECT_TRUE(HasAWideLine(bar, 0.3));
  EXPECT_FALSE(HasAWideLine(bar, 0.31));
  EXPECT_FALSE(HasAWideLine(cv::Mat::zeros(5, 5, CV_8U)));
  EXPECT_FALSE(HasAWideLine(cv::Mat::zeros(5, 5, CV_8U), 0.0));
  EXPECT_TRUE(HasAWideLine(bar, 0.0));
  EXPECT_FALSE(HasAWideLine(bar, 1.5));
  // A spot inside the hole of a ring is not an outermost contour.
  cv::Mat ring = cv::Mat::zeros(40, 40, CV_8U);
  cv::rectangle(ring, cv::Rect(5, 5, 30, 10), cv::Scalar(1), 1);
  ring.at<uchar>(10, 20) = 1;
  EXPECT_FALSE(HasAWideLine(ring));
}

// The box of the non-zero pixels as a point set (findNonZero, then boundingRect).
cv::Rect PointsBox(const cv::Mat& mask) {
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The rules as OpenCV's whole-mask steps state them: the first failing rule's message, and
// the two boxes when every rule passes.
std::string PlainRules(const TemplateMasks& m, cv::Rect* ground_box, cv::Rect* lines_box) {
  try {
    const int ground = cv::countNonZero(m.ground);
    if (ground == 0) return "No projected ground (empty mask)";
    const cv::Rect gbox = PointsBox(m.ground);
    if (ground == gbox.area()) return "Projected ground should not be rectangular";
    cv::Mat labels;
    const int regions = cv::connectedComponents(m.ground, labels, 8) - 1;
    if (regions > 1) RejectGroundRegions(regions);
    const double share = static_cast<double>(ground) / static_cast<double>(m.ground.total());
    if (share >= 0.9) RejectGroundShare(share);
    const int lines = cv::countNonZero(m.lines);
    if (lines == 0) RejectNoLines();
    if (lines == static_cast<int>(m.lines.total())) RejectFullLines();
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(m.lines.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) {
      const cv::Rect r = cv::boundingRect(c);
      if (std::min(r.width, r.height) >= std::max(r.width, r.height)) RejectWideLine();
    }
    *ground_box = gbox;
    *lines_box = PointsBox(m.lines);
    return "";
  } catch (const InvalidMask& e) {
    return e.what();
  }
}

void ExpectRulesAsPlain(const TemplateMasks& m, const std::string& name) {
  cv::Rect plain_ground, plain_lines, ground(-1, -1, 0, 0), lines(-1, -1, 0, 0);
  const std::string expected = PlainRules(m, &plain_ground, &plain_lines);
  std::string got;
  try {
    ValidateTemplateMasks(m, &ground, &lines);
  } catch (const InvalidMask& e) {
    got = e.what();
  }
  EXPECT_EQ(got, expected) << name;
  if (expected.empty()) {
    EXPECT_EQ(ground, plain_ground) << name;
    EXPECT_EQ(lines, plain_lines) << name;
  }
}

// Every rule reached on drawn projections, noise and views into larger masks, each against
// the plain steps.
TEST(TemplateMasks, RulesFromRunsEqualThePlainSteps) {
  std::mt19937 rng(17);
  auto coord = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 400; ++i) {
    const int rows = 1 + coord(90), cols = 1 + coord(130);
    const cv::Size outer(cols + 6, rows + 3);
    TemplateMasks big{cv::Mat::zeros(outer, CV_8UC1), cv::Mat::zeros(outer, CV_8UC1)};
    const int kind = i % 4;
    if (kind == 0 || kind == 1) {  // a drawn quadrilateral with lines, sometimes a second piece
      std::vector<cv::Point> quad;
      for (int k = 0; k < 4; ++k) quad.emplace_back(coord(outer.width), coord(outer.height));
      cv::fillConvexPoly(big.ground, quad, cv::Scalar(1));
      if (kind == 1) cv::circle(big.ground, {coord(outer.width), coord(outer.height)}, 1 + coord(4), cv::Scalar(1), cv::FILLED);
      for (int k = 0; k < 1 + coord(4); ++k) {
        cv::line(big.lines, {coord(outer.width), coord(outer.height)},
                 {coord(outer.width), coord(outer.height)}, cv::Scalar(1), 1 + coord(2));
      }
      if (coord(3) == 0) big.lines.at<uchar>(coord(outer.height), coord(outer.width)) = 1;
    } else {  // noise of any density, values other than 1 included
      const int g = coord(101), l = coord(30);
      for (int y = 0; y < outer.height; ++y) {
        for (int x = 0; x < outer.width; ++x) {
          big.ground.at<uchar>(y, x) = coord(100) < g ? static_cast<uchar>(1 + coord(3)) : 0;
          big.lines.at<uchar>(y, x) = coord(100) < l ? 1 : 0;
        }
      }
    }
    const std::string name = "case " + std::to_string(i);
    ExpectRulesAsPlain(big, name);
    const cv::Rect view(3, 1, cols, rows);
    ExpectRulesAsPlain({big.ground(view), big.lines(view)}, name + " view");
  }
  // Edge cases of the boxes and counts: one pixel, full masks, pieces on the borders.
  const cv::Size size(37, 23);
  cv::Mat ground(size, CV_8UC1, cv::Scalar(1));
  ground.at<uchar>(22, 36) = 0;
  cv::Mat lines = cv::Mat::zeros(size, CV_8UC1);
  ExpectRulesAsPlain({ground, lines}, "no lines");
  ExpectRulesAsPlain({ground, cv::Mat::ones(size, CV_8UC1)}, "full lines");
  lines.at<uchar>(0, 0) = 1;
  ExpectRulesAsPlain({ground, lines}, "a pixel in the corner");
  cv::rectangle(lines, cv::Rect(0, 0, 37, 23), cv::Scalar(1), 1);
  ExpectRulesAsPlain({ground, lines}, "a ring on the border");
  cv::Mat sparse = cv::Mat::zeros(size, CV_8UC1);
  cv::line(sparse, {0, 22}, {36, 0}, cv::Scalar(1), 3);
  cv::Mat bar = cv::Mat::zeros(size, CV_8UC1);
  bar(cv::Rect(0, 5, 37, 2)).setTo(1);
  ExpectRulesAsPlain({sparse, bar}, "a band across the frame");
  ExpectRulesAsPlain({cv::Mat(0, 0, CV_8UC1), bar}, "empty ground");
  // A 2 x 2 square in the corner of a 3-wide mask is rectangular. Its rows start at bytes 6
  // and 9, off the 4-byte boundaries where OpenCV's box of a mask image reads a row's first
  // bytes one at a time and stops at the first non-zero one: that box is 1 pixel wide.
  cv::Mat square = cv::Mat::zeros(4, 3, CV_8UC1);
  square(cv::Rect(0, 2, 2, 2)).setTo(1);
  ExpectRulesAsPlain({square, cv::Mat::zeros(4, 3, CV_8UC1)}, "square in a 3-wide mask");
  try {
    ValidateTemplateMasks({square, cv::Mat::zeros(4, 3, CV_8UC1)});
    FAIL();
  } catch (const InvalidMask& e) {
    EXPECT_STREQ(e.what(), "Projected ground should not be rectangular");
  }
}

}  // namespace
}  // namespace mivra

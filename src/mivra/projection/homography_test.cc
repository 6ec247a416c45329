#include "mivra/projection/homography.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>

#include "mivra/records/pitch.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

// Template corners mapped by a scale and an offset (an upright view of the whole pitch).
Keypoints CornersOnly(double s, double dx, double dy) {
  const Keypoints t = TemplatePoints();
  Keypoints out(32, Keypoint(0, 0));
  for (int slot : {kCornerTopLeft, kCornerBottomLeft, kCornerTopRight, kCornerBottomRight}) {
    out[slot] = Keypoint(t[slot].x * s + dx, t[slot].y * s + dy);
  }
  return out;
}

template <typename F>
std::string Message(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(IsBowtie, Table) {
  using Q = std::array<cv::Point2f, 4>;
  struct Case {
    Q quad;
    bool bowtie;
  };
  const Case cases[] = {
      {Q{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, false},
      {Q{{{0, 0}, {10, 0}, {0, 10}, {10, 10}}}, true},   // p1-p2 crosses p3-p0
      {Q{{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, true},   // p0-p1 crosses p2-p3
      {Q{{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, false},      // collinear
      {Q{{{4, 4}, {4, 4}, {4, 4}, {4, 4}}}, false},      // identical
      {Q{{{0, 0}, {10, 0}, {5, 0}, {5, 10}}}, true},     // a T-junction counts as crossing
      {Q{{{0, 0}, {10, 0}, {2, 2}, {0, 10}}}, false},    // concave but simple
  };
  for (const Case& c : cases) EXPECT_EQ(IsBowtie(c.quad), c.bowtie);
}

TEST(IsBowtie, OrientationIsTakenInFloat32) {
  // p1 lies on side p2-p3 to within float32 rounding: in float32 the sides p0-p1 and p2-p3
  // cross, in double they do not. The float32 overload must give the float32 verdict.
  const std::array<cv::Point2f, 4> quad = {{{1124.8778076171875f, 1228.5174560546875f},
                                            {1169.2130126953125f, 1205.4005126953125f},
                                            {548.0968017578125f, 14.1836576461792f},
                                            {1291.4417724609375f, 1439.8187255859375f}}};
  std::array<cv::Point2d, 4> quad_d;
  for (int i = 0; i < 4; ++i) quad_d[i] = cv::Point2d(quad[i].x, quad[i].y);
  EXPECT_TRUE(IsBowtie(quad));
  EXPECT_FALSE(IsBowtie(quad_d));
}

TEST(FitHomography, MissingPointRuleAndMinimumOfFour) {
  const Keypoints src = TemplatePoints();
  // (0, 0) and (-0.0, 0) are missing; (0, 57) and (57, 0) are present.
  Keypoints dst(32, Keypoint(0, 0));
  dst[1] = Keypoint(-0.0, 0.0);
  dst[13] = Keypoint(0, 57);
  dst[15] = Keypoint(57, 0);
  dst[20] = Keypoint(300, 300);
  EXPECT_EQ(Message([&] { FitHomography(src, dst); }),
            "At least 4 valid keypoints are required for homography.");
  dst[24] = Keypoint(400, 20);
  EXPECT_NO_THROW(FitHomography(src, dst));
  // Only the first min(len) pairs count: a destination list cut to 20 entries keeps three.
  Keypoints short_dst(dst.begin(), dst.begin() + 20);
  EXPECT_EQ(Message([&] { FitHomography(src, short_dst); }),
            "At least 4 valid keypoints are required for homography.");
}

TEST(FitHomography, FourPresentPointsAreMappedExactly) {
  const Keypoints src = TemplatePoints();
  Keypoints dst(32, Keypoint(0, 0));
  dst[0] = Keypoint(100, 50);
  dst[5] = Keypoint(80, 600);
  dst[24] = Keypoint(1200, 40);
  dst[29] = Keypoint(1250, 650);
  const cv::Mat h = FitHomography(src, dst);
  ASSERT_EQ(h.type(), CV_64F);
  std::vector<cv::Point2d> in = {src[0], src[5], src[24], src[29]}, out;
  cv::perspectiveTransform(in, out, h);
  EXPECT_NEAR(out[0].x, 100, 1e-3);
  EXPECT_NEAR(out[1].y, 600, 1e-3);
  EXPECT_NEAR(out[3].x, 1250, 1e-3);
  // Degenerate (all four on one line): no homography.
  Keypoints line(32, Keypoint(0, 0));
  line[0] = Keypoint(1, 1), line[5] = Keypoint(2, 2), line[24] = Keypoint(3, 3), line[29] = Keypoint(4, 4);
  Keypoints src_line(32, Keypoint(7, 7));
  EXPECT_EQ(Message([&] { FitHomography(src_line, line); }), "Failed to compute homography.");
  EXPECT_EQ(Message([&] { FitHomography(src_line, line, true); }),
            "Failed to compute inverse homography.");
}

TEST(ProjectedCorners, TwistedUprightAndMirrored) {
  const cv::Mat image(680, 1050, CV_8UC3, cv::Scalar::all(90));
  const Keypoints src = TemplatePoints();
  EXPECT_NO_THROW(ValidateProjectedCorners(src, cv::Mat::eye(3, 3, CV_64F)));
  const cv::Mat mirror = (cv::Mat_<double>(3, 3) << -1, 0, 1050, 0, 1, 0, 0, 0, 1);
  EXPECT_NO_THROW(ValidateProjectedCorners(src, mirror));

  Keypoints dst = CornersOnly(1.0, 100, 20);
  std::swap(dst[kCornerTopLeft], dst[kCornerTopRight]);
  EXPECT_EQ(Message([&] { ProjectImageUsingKeypoints(image, src, dst, 1280, 720); }),
            "Projection twisted!");
  const cv::Mat back = ProjectImageUsingKeypoints(image, src, dst, 1280, 720, /*inverse=*/true);
  EXPECT_EQ(back.size(), cv::Size(1280, 720));
  EXPECT_EQ(back.type(), CV_8UC3);

  // A source list too short for the corner slots fails after the fit and warp.
  Keypoints short_src(src.begin(), src.begin() + 29);
  Keypoints dst_all;
  for (const Keypoint& p : src) dst_all.emplace_back(p.x * 0.5 + 10, p.y * 0.5 + 10);
  EXPECT_EQ(Message([&] { ProjectImageUsingKeypoints(image, short_src, dst_all, 640, 480); }),
            "list index out of range");
}

TEST(Projection, ResultHasTheDestinationSize) {
  const cv::Mat image(10, 10, CV_8UC1, cv::Scalar(7));
  const cv::Mat out = ProjectImageUsingKeypoints(image, TemplatePoints(), CornersOnly(0.5, 10, 10), 333, 111);
  EXPECT_EQ(out.size(), cv::Size(333, 111));
  EXPECT_EQ(out.type(), CV_8UC1);
}

}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

TEST(TemplateImage, GreyWarpEqualsTheGreyOfTheColourWarp) {
  // A grey template with every value 0..255 in bands, lines and a border; warped by many
  // homographies (views from above, tilted, partly off the frame, magnified).
  cv::Mat grey(680, 1050, CV_8UC1);
  for (int y = 0; y < grey.rows; ++y)
    for (int x = 0; x < grey.cols; ++x) grey.at<uchar>(y, x) = static_cast<uchar>((x * 7 + y * 3) % 256);
  cv::line(grey, {5, 5}, {1045, 675}, cv::Scalar(255), 3);
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  const TemplateImage prepared(colour);
  ASSERT_FALSE(prepared.grey().empty());
  cv::RNG rng(7);
  for (int i = 0; i < 60; ++i) {
    const cv::Point2f src[4] = {{0, 0}, {1050, 0}, {1050, 680}, {0, 680}};
    cv::Point2f dst[4];
    for (int k = 0; k < 4; ++k) {
      dst[k] = cv::Point2f(src[k].x * rng.uniform(0.3f, 2.0f) + rng.uniform(-400.f, 400.f),
                           src[k].y * rng.uniform(0.3f, 2.0f) + rng.uniform(-300.f, 300.f));
    }
    const cv::Mat h = cv::getPerspectiveTransform(src, dst);
    const cv::Size size = i % 2 ? cv::Size(1280, 720) : cv::Size(641, 363);
    cv::Mat warped_colour, expected, actual;
    cv::warpPerspective(colour, warped_colour, h, size);
    cv::cvtColor(warped_colour, expected, cv::COLOR_BGR2GRAY);
    cv::warpPerspective(prepared.grey(), actual, h, size);
    ASSERT_EQ(cv::countNonZero(expected != actual), 0) << i;
  }
  // Not every channel equal, or not 8-bit: no grey channel, the colour path is used.
  cv::Mat tinted = colour.clone();
  tinted.at<cv::Vec3b>(300, 300)[2] ^= 1;
  EXPECT_TRUE(TemplateImage(tinted).grey().empty());
  cv::Mat wide;
  colour.convertTo(wide, CV_16U);
  EXPECT_TRUE(TemplateImage(wide).grey().empty());
  EXPECT_TRUE(TemplateImage(grey).grey().empty());
}

// The prepared template kept across calls is served only for the same pixels: a template
// changed in place at the same address, a view with other strides, another type or size each
// get their own preparation, and what is served equals a fresh one.
TEST(TemplateImage, SharedOnlyWhileThePixelsAreTheSame) {
  cv::Mat colour = DrawPitchTemplate();
  auto same = [](const TemplateImage& a, const TemplateImage& b) {
    auto eq = [](const cv::Mat& x, const cv::Mat& y) {
      if (x.empty() || y.empty()) return x.empty() == y.empty();
      return x.size() == y.size() && x.type() == y.type() &&
             cv::countNonZero(cv::Mat(x != y).reshape(1)) == 0;
    };
    return eq(a.image(), b.image()) && eq(a.grey(), b.grey()) &&
           a.warp_table().empty() == b.warp_table().empty();
  };
  const auto first = SharedTemplateImage(colour);
  EXPECT_EQ(SharedTemplateImage(colour.clone()), first);  // same pixels elsewhere
  EXPECT_NE(first->image().data, colour.data);            // kept as its own copy
  EXPECT_TRUE(same(*first, TemplateImage(colour)));

  colour.at<cv::Vec3b>(10, 10) = cv::Vec3b(255, 255, 255);  // changed in place
  const auto changed = SharedTemplateImage(colour);
  EXPECT_NE(changed, first);
  EXPECT_TRUE(same(*changed, TemplateImage(colour)));
  colour.at<cv::Vec3b>(20, 20)[1] = 7;  // channels no longer equal: no grey channel
  const auto tinted = SharedTemplateImage(colour);
  EXPECT_TRUE(tinted->grey().empty());

  const cv::Mat view = colour(cv::Rect(1, 1, colour.cols - 2, colour.rows - 2));
  EXPECT_TRUE(same(*SharedTemplateImage(view), TemplateImage(view)));
  cv::Mat wide;
  colour.convertTo(wide, CV_16U);
  EXPECT_TRUE(same(*SharedTemplateImage(wide), TemplateImage(wide)));
  EXPECT_TRUE(SharedTemplateImage(cv::Mat())->image().empty());
}

}  // namespace
}  // namespace mivra

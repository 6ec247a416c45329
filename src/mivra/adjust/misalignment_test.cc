/*
 * Pins the misalignment analysis to known answers. The first tests set one or two mask pixels and
 * state the resulting direction, distance and count. The later ones compare the walk and the full
 * analysis with PlainWalk and PlainAnalysis, slow references written as straight loops;
 * PlainAnalysis builds the two masks from the colour images and hands them to PlainWalk.
 * ExpectSameInfo compares doubles for exact equality, so a change of precision or of the order of
 * arithmetic on either side can break a test although the geometry is still right.
 */
#include "mivra/adjust/misalignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

#include "mivra/projection/masks.h"
#include "mivra/adjust/corners.h"
#include "mivra/testing/pitch_template.h"

namespace mivra {
namespace {

constexpr int kW = 640, kH = 480;

// Expected- and detected-line masks with single pixels set, over the whole frame.
struct Masks {
  cv::Mat expected = cv::Mat::zeros(kH, kW, CV_8UC1);
  cv::Mat predicted = cv::Mat::zeros(kH, kW, CV_8UC1);

  // The box starts at the origin, so mask coordinates and keypoint coordinates coincide here.
  MisalignmentInfo Walk(const Keypoints& keypoints) const {
    return WalkMisalignment(keypoints, expected, predicted, cv::Rect(0, 0, kW, kH));
  }
};

void ExpectEntry(const MisalignmentInfo& info, int slot, double dx, double dy, double magnitude,
                 int64_t count) {
  // Stops the helper before info[0] is read from an empty result; the calling test itself goes on.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].slot, slot);
  EXPECT_NEAR(info[0].dx_dir, dx, 1e-12);
  EXPECT_NEAR(info[0].dy_dir, dy, 1e-12);
  EXPECT_EQ(info[0].magnitude, magnitude);
  EXPECT_EQ(info[0].count, count);
}

TEST(WalkMisalignment, DirectionFollowsTheKindOfDisagreement) {
  Masks predicted_only;
  // at() takes row, then column: this pixel is x = 130, y = 140. From (100, 100) the offset is
  // (30, 40), length 50, direction (0.6, 0.8). Slot 0 is (0, 0) and missing, yet the entry says 1:
  // slot is the index in the keypoint list.
  predicted_only.predicted.at<uchar>(140, 130) = 1;
  ExpectEntry(predicted_only.Walk({{0, 0}, {100, 100}}), 1, 0.6, 0.8, 50.0, 1);
  Masks expected_only;
  expected_only.expected.at<uchar>(140, 130) = 1;
  ExpectEntry(expected_only.Walk({{0, 0}, {100, 100}}), 1, -0.6, -0.8, 50.0, 1);
  // Both kinds near: toward the centre of all of them, (130, 100).
  Masks both;
  both.expected.at<uchar>(60, 130) = 1;
  both.predicted.at<uchar>(140, 130) = 1;
  // The pixels are (130, 60) and (130, 140), each 50 from the keypoint. Magnitude is the mean of
  // those distances, 50, not the 30 to their centre.
  ExpectEntry(both.Walk({{100, 100}}), 0, 1.0, 0.0, 50.0, 2);
  // A pixel set in both masks agrees: no disagreement at all.
  Masks agree;
  agree.expected.at<uchar>(140, 130) = 1;
  agree.predicted.at<uchar>(140, 130) = 1;
  EXPECT_TRUE(agree.Walk({{100, 100}}).empty());
}

TEST(WalkMisalignment, RadiusIsInclusiveIn32BitFloat) {
  Masks at_80;
  at_80.predicted.at<uchar>(100, 180) = 1;
  ExpectEntry(at_80.Walk({{100, 100}}), 0, 1.0, 0.0, 80.0, 1);
  Masks at_81;
  at_81.predicted.at<uchar>(100, 181) = 1;
  EXPECT_TRUE(at_81.Walk({{100, 100}}).empty());
  // 99.999999 is 100 in float32: the pixel is 80 away and nearby; the double distance
  // 80.000001 keeps it out of the expected-only test, so the direction points toward it.
  Masks expected_at_80;
  expected_at_80.expected.at<uchar>(100, 180) = 1;
  const MisalignmentInfo info = expected_at_80.Walk({{99.999999, 100}});
  ExpectEntry(info, 0, 1.0, 0.0, 80.0, 1);
}

TEST(WalkMisalignment, NoEntryForCentredDisagreementOrMissingPoints) {
  Masks centred;
  centred.predicted.at<uchar>(100, 90) = 1;
  centred.predicted.at<uchar>(100, 110) = 1;
  // The mean of x = 90 and x = 110 is the keypoint itself, which leaves no direction to give
  // although two pixels are near.
  EXPECT_TRUE(centred.Walk({{100, 100}}).empty());
  Masks near_origin;
  near_origin.predicted.at<uchar>(30, 0) = 1;
  // (0, 0) is missing; (0, y) is analysed.
  const MisalignmentInfo info = near_origin.Walk({{0, 0}, {0, 60}});
  // (0, 0) is also 30 from the pixel (0, 30), so a second entry would appear if missing points
  // were not skipped.
  ExpectEntry(info, 1, 0.0, -1.0, 30.0, 1);
  // Far outside the frame, NaN or infinite: nothing is near.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // {0, 1e40} has a zero x but is not missing. 1e300 and 1e40 exceed the float32 range, and a NaN
  // distance fails the <= test.
  EXPECT_TRUE(near_origin.Walk({{nan, 30}, {1e300, 30}, {-5000, 30}, {0, 1e40}}).empty());
}

// The walk as the plain sequence: the differing pixels of the whole frame and every distance
// to every one of them.
MisalignmentInfo PlainWalk(const Keypoints& keypoints, const cv::Mat& lines_expected,
                           const cv::Mat& lines_predicted) {
  std::vector<float> diff_x, diff_y;
  std::vector<cv::Point> expected_only, predicted_only;
  for (int r = 0; r < lines_expected.rows; ++r) {
    for (int c = 0; c < lines_expected.cols; ++c) {
      // Non-zero means set, so 1 and 200 at the same pixel agree.
      const bool e = lines_expected.at<uchar>(r, c) != 0, p = lines_predicted.at<uchar>(r, c) != 0;
      if (e == p) continue;
      diff_x.push_back(static_cast<float>(c));
      diff_y.push_back(static_cast<float>(r));
      (e ? expected_only : predicted_only).push_back(cv::Point(c, r));
    }
  }
  // Measured in double, while the main loop below measures in float32. The two can disagree at the
  // radius: a keypoint at 99.999999 has the pixel at 180 near in float32 but not here.
  const auto any_near = [](const std::vector<cv::Point>& points, double x, double y) {
    for (const cv::Point& q : points) {
      if (std::sqrt((q.x - x) * (q.x - x) + (q.y - y) * (q.y - y)) <= 80) return true;
    }
    return false;
  };
  MisalignmentInfo info;
  for (size_t slot = 0; slot < keypoints.size(); ++slot) {
    const double x = keypoints[slot].x, y = keypoints[slot].y;
    if (x == 0 && y == 0) continue;
    double sx = 0, sy = 0, sd = 0;
    int64_t n = 0;
    for (size_t i = 0; i < diff_x.size(); ++i) {
      // Narrowed before the subtraction; subtracting in double and narrowing afterwards could give
      // another last bit for fractional keypoints.
      const float ox = diff_x[i] - static_cast<float>(x), oy = diff_y[i] - static_cast<float>(y);
      const float d = std::sqrt(ox * ox + oy * oy);
      if (d <= 80.0f) {
        sx += diff_x[i];
        sy += diff_y[i];
        sd += d;
        ++n;
      }
    }
    if (n == 0) continue;
    const double cx = sx / n, cy = sy / n;
    // Away from the pixels only when the nearby disagreement is purely expected-only; one
    // predicted-only pixel in reach turns the direction back toward the centre.
    const bool away = any_near(expected_only, x, y) && !any_near(predicted_only, x, y);
    const double dx = away ? x - cx : cx - x, dy = away ? y - cy : cy - y;
    const double m = std::sqrt(dx * dx + dy * dy);
    if (m <= 1e-06) continue;
    info.push_back({static_cast<int>(slot), dx / m, dy / m, sd / n, n});
  }
  return info;
}

// The analysis as the plain sequence: colour projection, the mask rules, the line detection on
// the frame, then the plain walk.
MisalignmentInfo PlainAnalysis(const Keypoints& keypoints, const cv::Mat& frame,
                               const cv::Mat& template_image, const Keypoints& template_keypoints) {
  const cv::Mat warped = ProjectImageUsingKeypoints(template_image, template_keypoints, keypoints,
                                                    frame.cols, frame.rows);
  const TemplateMasks masks = ExtractMasksForGroundAndLines(warped);
  const cv::Mat predicted = ExtractMaskOfGroundLinesInImage(frame, masks.ground);
  return PlainWalk(keypoints, masks.lines, predicted);
}

void ExpectSameInfo(const MisalignmentInfo& got, const MisalignmentInfo& plain,
                    const std::string& what) {
  ASSERT_EQ(got.size(), plain.size()) << what;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(got[i].slot, plain[i].slot) << what;
    EXPECT_EQ(got[i].dx_dir, plain[i].dx_dir) << what;
    EXPECT_EQ(got[i].dy_dir, plain[i].dy_dir) << what;
    EXPECT_EQ(got[i].magnitude, plain[i].magnitude) << what;
    EXPECT_EQ(got[i].count, plain[i].count) << what;
  }
}

// The windowed walk, which visits only the differing pixels of each window 16 at a step,
// against the plain walk over the whole frame: random masks of other values than 0 and 1,
// boxes whose rows do not fill whole steps, keypoints near and past the box's edges.
TEST(WalkMisalignment, EqualsThePlainWalkOnRandomMasks) {
  std::mt19937 rng(3);
  // Widths 301, 40, 1 and 17 leave 13, 8, 1 and 1 pixels over after steps of 16; 640 divides
  // evenly.
  const cv::Rect boxes[] = {{0, 0, kW, kH}, {37, 21, 301, 203}, {600, 5, 40, 470},
                            {100, 100, 1, 90}, {3, 400, 17, 80}};
  for (const cv::Rect& box : boxes) {
    for (int trial = 0; trial < 3; ++trial) {
      // clone() gives predicted its own pixels; a plain cv::Mat copy would share them and the
      // masks could not differ.
      cv::Mat expected = cv::Mat::zeros(kH, kW, CV_8UC1), predicted = expected.clone();
      cv::Mat noise(box.size(), CV_8UC1);
      for (cv::Mat* m : {&expected, &predicted}) {
        cv::randu(noise, 0, 256);
        cv::Mat sparse;
        // The cut is 230, 190 and 150 over the three trials, so roughly 10%, 25% and 41% of the
        // noise stays set.
        cv::threshold(noise, sparse, 230 - trial * 40, 0, cv::THRESH_TOZERO);  // values 191-255
        sparse.copyTo((*m)(box));
        // Drawing into the box view clips the line to the box. Pixels outside stay zero in both
        // masks, which is what lets PlainWalk scan the whole frame and still match.
        cv::line((*m)(box), {0, static_cast<int>(rng() % box.height)},
                 {box.width - 1, static_cast<int>(rng() % box.height)}, cv::Scalar(1), 3);
      }
      // Reaches 90 past the box, beyond the radius of 80, so some keypoints can have nothing near.
      std::uniform_real_distribution<double> along_x(box.x - 90, box.x + box.width + 90);
      std::uniform_real_distribution<double> along_y(box.y - 90, box.y + box.height + 90);
      Keypoints keypoints;
      for (int i = 0; i < 32; ++i) keypoints.emplace_back(along_x(rng), along_y(rng));
      keypoints[5] = {std::round(keypoints[5].x), std::round(keypoints[5].y)};
      keypoints[6] = {0, 0};
      const std::string what = std::to_string(box.x) + "," + std::to_string(box.y) + " " +
                               std::to_string(box.width) + "x" + std::to_string(box.height);
      ExpectSameInfo(WalkMisalignment(keypoints, expected(box), predicted(box), box),
                     PlainWalk(keypoints, expected, predicted), what);
    }
  }
}

TEST(AnalyseMisalignment, EqualsThePlainSequenceOnARenderedFrame) {
  const cv::Mat template_image = DrawPitchTemplate();
  const Keypoints template_keypoints = StandardTemplateKeypoints();
  const std::vector<cv::Point2f> from = {{5, 5}, {1045, 5}, {1045, 675}, {5, 675}};
  const std::vector<cv::Point2f> to = {{240, 140}, {1060, 150}, {1250, 690}, {40, 680}};
  const cv::Mat h = cv::getPerspectiveTransform(from, to);
  cv::Mat frame;
  cv::warpPerspective(template_image, frame, h, cv::Size(1280, 720));
  Keypoints truth;
  // The same homography renders the frame and places the keypoints, so truth fits the image up to
  // rounding.
  cv::perspectiveTransform(template_keypoints, truth, h);
  for (Keypoint& p : truth) {
    p = Keypoint(std::round(p.x), std::round(p.y));
    if (p.x < 0 || p.y < 0 || p.x >= 1280 || p.y >= 720) p = Keypoint(0, 0);
  }
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  const TemplateImage prepared(template_image);

  Keypoints shifted = truth;
  for (size_t i = 0; i < shifted.size(); i += 3) {
    // Offsets along x run from 9 down to -9: slot 0 gets +9, slot 3 gets 0, slot 6 gets -9. The
    // half pixel in y keeps these keypoints off whole coordinates.
    if (shifted[i] != Keypoint(0, 0)) shifted[i] += Keypoint(9.0 - double(i % 7) * 3, 6.5);
  }
  Keypoints scaled = truth;
  for (Keypoint& p : scaled) {
    if (p != Keypoint(0, 0)) p = Keypoint(640 + (p.x - 640) * 0.97, 360 + (p.y - 360) * 1.03);
  }
  Keypoints outside = truth;
  outside[13] = Keypoint(-30, 40);  // outside the frame: analysed like any other
  size_t with_entries = 0;
  for (const Keypoints& keypoints : {truth, shifted, scaled, outside}) {
    const MisalignmentAnalysis analysis =
        AnalyseMisalignment(keypoints, edges, template_keypoints, prepared);
    ASSERT_FALSE(analysis.failure) << *analysis.failure;
    const MisalignmentInfo plain = PlainAnalysis(keypoints, frame, template_image, template_keypoints);
    ExpectSameInfo(analysis.info, plain, "rendered");
    with_entries += !plain.empty();
  }
  // Without this, equal but empty results for the four sets would pass.
  EXPECT_GE(with_entries, 3u);
}

TEST(AnalyseMisalignment, FailuresEndInTheirText) {
  const cv::Mat template_image = DrawPitchTemplate();
  const Keypoints template_keypoints = StandardTemplateKeypoints();
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(60));
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  // Three present points, one short of what the homography takes. The failure is expected in the
  // result, not as an exception.
  Keypoints three(32, Keypoint(0, 0));
  three[1] = {10, 10};
  three[2] = {100, 10};
  three[3] = {100, 100};
  const MisalignmentAnalysis analysis =
      AnalyseMisalignment(three, edges, template_keypoints, TemplateImage(template_image));
  ASSERT_TRUE(analysis.failure);
  EXPECT_EQ(*analysis.failure, "At least 4 valid keypoints are required for homography.");
  EXPECT_TRUE(analysis.info.empty());
}

}  // namespace
}  // namespace mivra

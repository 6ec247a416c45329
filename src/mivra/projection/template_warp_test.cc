#include "mivra/imaging/template_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/masks.h"
#include "mivra/records/pitch.h"
#include "mivra/testing/pitch_template.h"

namespace mivra {
namespace {

using Map = std::array<double, 9>;

cv::Mat FixtureGrey() {
  static const cv::Mat grey = [] {
    cv::Mat g;
    cv::cvtColor(DrawPitchTemplate(), g, cv::COLOR_BGR2GRAY);
    return g;
  }();
  return grey;
}

const TemplateWarpTable& FixtureTable() {
  static const TemplateWarpTable table = TemplateWarpTable::FromGrey(FixtureGrey(), kMaskLevels);
  return table;
}

// A broadcast camera over the pitch plane (template units, z up), as the fixture views are
// made: template units -> frame pixels.
cv::Mat ViewHomography(cv::Vec3d camera, cv::Vec2d target, double fov_deg, cv::Size size) {
  const cv::Vec3d t(target[0], target[1], 0.0);
  const cv::Vec3d forward = cv::normalize(t - camera);
  const cv::Vec3d right = cv::normalize(cv::Vec3d(0, 0, 1).cross(forward));
  const cv::Vec3d down = right.cross(forward);
  const cv::Matx33d rotation(right[0], right[1], right[2], down[0], down[1], down[2], forward[0],
                             forward[1], forward[2]);
  const double focal = (size.width / 2.0) / std::tan(fov_deg * M_PI / 360.0);
  const cv::Matx33d k(focal, 0, size.width / 2.0, 0, focal, size.height / 2.0, 0, 0, 1);
  const cv::Matx33d plane(1, 0, -camera[0], 0, 1, -camera[1], 0, 0, -camera[2]);
  const cv::Matx33d h = k * rotation * plane;
  return cv::Mat(h * (1.0 / h(2, 2)));
}

// A homography fitted, as the scorers fit them, on the true keypoints of a randomly moved
// fixture camera, each perturbed by a few pixels, some dropped.
cv::Mat PlausibleHomography(cv::RNG& rng, cv::Size size) {
  for (;;) {
    const cv::Vec3d camera(527 + rng.uniform(-250.0, 250.0), 1010 + rng.uniform(-150.0, 150.0),
                           230 + rng.uniform(-80.0, 80.0));
    const cv::Vec2d target(rng.uniform(150.0, 900.0), rng.uniform(250.0, 430.0));
    const cv::Mat truth = ViewHomography(camera, target, rng.uniform(40.0, 70.0), size);
    Keypoints template_points, frame_points;
    std::vector<cv::Point2d> projected;
    std::vector<cv::Point2d> source;
    for (const cv::Point& p : TemplateKeypoints()) source.emplace_back(p.x, p.y);
    cv::perspectiveTransform(source, projected, truth);
    for (size_t i = 0; i < source.size(); ++i) {
      template_points.push_back(source[i]);
      const cv::Point2d q = projected[i] + cv::Point2d(rng.gaussian(3.0), rng.gaussian(3.0));
      const bool inside = q.x >= 0 && q.y >= 0 && q.x < size.width && q.y < size.height;
      frame_points.push_back(inside && rng.uniform(0.0, 1.0) > 0.15 ? q : Keypoint(0, 0));
    }
    try {
      return FitHomography(template_points, frame_points);
    } catch (const std::exception&) {
      // Too few points in view: another camera.
    }
  }
}

::testing::AssertionResult SameAsOpenCv(const cv::Mat& grey, const TemplateWarpTable& table,
                                        const cv::Mat& h, cv::Size size) {
  cv::Mat ours, theirs;
  if (!ExactTemplateWarp(table, h, size, &ours)) {
    return ::testing::AssertionFailure() << "declined";
  }
  cv::warpPerspective(grey, theirs, h, size);
  const int differ = cv::countNonZero(ours != theirs);
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ << " pixels differ at " << size << " for\n" << h;
}

int SweepCount(int ci_default) {
  // A longer sweep on demand: MIVRA_WARP_SWEEP=2000.
  const char* env = std::getenv("MIVRA_WARP_SWEEP");
  return env != nullptr ? std::atoi(env) : ci_default;
}

TEST(ExactTemplateWarp, EqualsWarpPerspectiveOnPlausibleViews) {
  cv::RNG rng(20261214);
  const int n = SweepCount(60);
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    for (int i = 0; i < n; ++i) {
      // Tile rows in bands on OpenCV's threads, or all on one.
      cv::setNumThreads(i % 2 ? 1 : 4);
      const cv::Mat h = PlausibleHomography(rng, size);
      ASSERT_TRUE(SameAsOpenCv(FixtureGrey(), FixtureTable(), h, size)) << "candidate " << i;
    }
  }
  cv::setNumThreads(1);
}

TEST(ExactTemplateWarp, EqualsWarpPerspectiveOnEdgeCases) {
  const cv::Size hd(1280, 720);
  const cv::Vec3d camera(527, 1010, 230);
  const cv::Mat wide = ViewHomography(camera, {527, 330}, 62, hd);
  // The camera looking far past the pitch: the horizon crosses the frame.
  const cv::Mat horizon = ViewHomography(camera, {527, -2500}, 62, hd);
  const cv::Mat horizon_tilted = ViewHomography({100, 900, 60}, {1400, -900}, 70, hd);
  const cv::Mat near_singular =
      (cv::Mat_<double>(3, 3) << 1.0, 2.0, 3.0, 2.0, 4.000001, 6.0, 0.001, 0.002, 1.0);
  const cv::Mat tiny = (cv::Mat_<double>(3, 3) << 1e-3, 0, 500, 0, 1e-3, 300, 0, 0, 1);
  const cv::Mat magnified = (cv::Mat_<double>(3, 3) << 40, 3, -20000, -2, 40, -13000, 0, 0, 1);
  const cv::Mat float_matrix = [&] {
    cv::Mat f;
    wide.convertTo(f, CV_32F);
    return f;
  }();
  struct Case {
    std::string name;
    cv::Mat h;
    cv::Size size;
  };
  const std::vector<Case> cases = {
      {"horizon", horizon, hd},
      {"horizon tilted", horizon_tilted, {1920, 1080}},
      {"near singular", near_singular, hd},
      {"singular", cv::Mat::zeros(3, 3, CV_64F), {320, 180}},  // inverted to zeros: W is 0
      {"tiny", tiny, hd},
      {"magnified", magnified, hd},
      {"float matrix", float_matrix, hd},
      // Narrow or low frames change the block width (1024 / block height, at most the width).
      {"narrower than a block", wide, {40, 720}},
      {"63 wide", wide, {63, 700}},
      {"65 wide", wide, {65, 700}},
      {"lower than a block", wide, {1280, 10}},
      {"15 high", wide, {1280, 15}},
      {"3 high", wide, {1280, 3}},
      {"one row", wide, {1920, 1}},
      {"one column", wide, {1, 1080}},
      {"1x1", wide, {1, 1}},
      {"1x1 at the origin", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 1), {1, 1}},
      {"7x3", (cv::Mat_<double>(3, 3) << 0.01, 0, 0.3, 0, 0.01, 0.2, 0, 0, 1), {7, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameAsOpenCv(FixtureGrey(), FixtureTable(), c.h, c.size)) << c.name;
  }
}

TEST(ExactTemplateWarp, TemplatesTouchingTheBorderAndDegenerateMaps) {
  // Lines along the border, a dark corner, and templates of one or two pixels.
  cv::Mat framed(120, 200, CV_8UC1, cv::Scalar(90));
  cv::rectangle(framed, {0, 0}, {199, 119}, cv::Scalar(255), 1);
  cv::line(framed, {0, 60}, {199, 60}, cv::Scalar(255), 3);
  cv::rectangle(framed, {170, 0}, {199, 30}, cv::Scalar(0), cv::FILLED);
  const cv::Mat one(1, 1, CV_8UC1, cv::Scalar(200));
  const cv::Mat two = (cv::Mat_<uchar>(1, 2) << 90, 255);
  const cv::Mat pitch_sized = FixtureGrey();
  cv::RNG rng(5);
  for (const cv::Mat& grey : {framed, one, two, pitch_sized}) {
    // Small templates are mostly border cells: no share limit here.
    const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, kMaskLevels, 1.0);
    ASSERT_FALSE(table.empty());
    for (int i = 0; i < 12; ++i) {
      const cv::Point2f src[4] = {{0, 0}, {float(grey.cols), 0}, {float(grey.cols), float(grey.rows)},
                                  {0, float(grey.rows)}};
      cv::Point2f dst[4];
      for (int k = 0; k < 4; ++k) {
        dst[k] = cv::Point2f(rng.uniform(-100.f, 740.f), rng.uniform(-100.f, 460.f));
      }
      const cv::Mat h = cv::getPerspectiveTransform(src, dst);
      EXPECT_TRUE(SameAsOpenCv(grey, table, h, {640, 360})) << grey.size() << " " << i;
    }
    // Inverse maps whose W is exactly 0 on a row or a column (OpenCV then reads cell (0, 0)),
    // and changes sign there; and one whose W changes sign inside a tile whose corners all map
    // far off the template while column 16 maps onto it (to (30, 30)).
    const Map zero_row = {1, 0.2, 3, 0.1, 1, -2, 0, 1, -5};
    const Map zero_column = {0.5, 0, 3, 0, 0.5, 2, -0.25, 0, 10};
    const Map folded_tile = {1000, 0, -15985, 1000, 0, -15985, 1, 0, -15.5};
    for (const Map& m : {zero_row, zero_column, folded_tile}) {
      cv::Mat ours, theirs;
      ASSERT_TRUE(ExactTemplateWarpInverse(table, m, {160, 90}, &ours));
      cv::warpPerspective(grey, theirs, cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())),
                          {160, 90}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
      EXPECT_EQ(cv::countNonZero(ours != theirs), 0) << grey.size();
    }
  }
}

TEST(ExactTemplateWarp, PositionRuleReadsBackFromRamps) {
  // Float ramps holding x + 1 (then y + 1) interpolate to the source position itself: OpenCV's
  // warp of them shows, pixel by pixel, the position its rule took, to far better than 1/32.
  cv::Mat ramp_x(700, 1100, CV_32FC1), ramp_y(700, 1100, CV_32FC1);
  for (int y = 0; y < ramp_x.rows; ++y) {
    for (int x = 0; x < ramp_x.cols; ++x) {
      ramp_x.at<float>(y, x) = float(x + 1);
      ramp_y.at<float>(y, x) = float(y + 1);
    }
  }
  cv::RNG rng(11);
  const std::vector<cv::Size> sizes = {{1280, 720}, {1280, 720}, {50, 700}, {1280, 9}};
  long long checked = 0;
  for (int i = 0; i < 16; ++i) {
    const cv::Size size = sizes[i % sizes.size()];
    const cv::Mat h = PlausibleHomography(rng, {1280, 720});
    cv::Mat wx, wy, inv;
    cv::warpPerspective(ramp_x, wx, h, size);
    cv::warpPerspective(ramp_y, wy, h, size);
    cv::invert(h, inv);
    Map m;
    for (int k = 0; k < 9; ++k) m[k] = inv.at<double>(k / 3, k % 3);
    const int bw = WarpBlockWidth(size);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const cv::Point p = WarpSourcePosition(m, x, y, bw);
        const int cx = p.x >> 5, cy = p.y >> 5;
        if (cx < 0 || cy < 0 || cx >= ramp_x.cols - 1 || cy >= ramp_x.rows - 1) continue;
        ASSERT_EQ(std::lround((wx.at<float>(y, x) - 1) * 32), p.x) << x << "," << y << " " << i;
        ASSERT_EQ(std::lround((wy.at<float>(y, x) - 1) * 32), p.y) << x << "," << y << " " << i;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000000);
}

TEST(ExactTemplateWarp, TiedPixelsSideWithTheBlockOriginRule) {
  // Columns alternating 0 and 255: every 1/32 step of X changes the value.
  cv::Mat stripes(64, 64, CV_8UC1);
  for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo(x % 2 ? 255 : 0);
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(stripes, kMaskLevels, 1.0);
  ASSERT_FALSE(table.empty());
  struct Tie {
    Map start;
    cv::Point pixel;
    cv::Size size;
  };
  const std::vector<Tie> ties = {
      {{0.3, 0.0, 5.3, 0.0, 0.37, 10.3, 0, 0, 1}, {165, 7}, {200, 20}},     // block width 64
      {{0.13, 0.01, 0.7, 0.0, 0.05, 3.1, 0, 0, 1}, {333, 2}, {500, 5}},     // 204
      {{0.05, -0.01, 0.9, 0.01, 0.03, 2.2, 0, 0, 1}, {1001, 40}, {1280, 720}},
      {{0.013, 0.3, 7.7, 0.0, 0.05, 1.0, 0, 0, 1}, {1500, 0}, {1920, 1}},   // 1024
  };
  for (const Tie& t : ties) {
    const Map m = TuneTiedInverseMap(table, t.start, t.pixel, t.size);
    const int bw = WarpBlockWidth(t.size);
    const cv::Point rule = WarpSourcePosition(m, t.pixel.x, t.pixel.y, bw);
    const int direct = DirectSourceX(m, t.pixel.x, t.pixel.y);
    ASSERT_NE(rule.x, direct);
    cv::Mat theirs, ours;
    cv::warpPerspective(stripes, theirs, cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())),
                        t.size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    EXPECT_EQ(theirs.at<uchar>(t.pixel), InterpolateAt(table, rule.x, rule.y)) << t.pixel;
    EXPECT_NE(theirs.at<uchar>(t.pixel), InterpolateAt(table, direct, rule.y)) << t.pixel;
    ASSERT_TRUE(ExactTemplateWarpInverse(table, m, t.size, &ours));
    EXPECT_EQ(cv::countNonZero(ours != theirs), 0) << t.pixel;
  }
}

TEST(ExactTemplateWarp, VectorPixelsEqualThePerPixelRule) {
  // Random noise makes every cell mixed, so no tile is filled and every pixel takes the exact
  // path (eight at a time where the CPU has the vector unit): it must equal the scalar rule
  // pixel by pixel, in every lane of a run, at runs cut short by the frame or a block edge,
  // where W is 0 or changes sign, where positions clamp to the int range, and at cells on the
  // template's last row and column (whose pixel pairs are read past the row's end).
  cv::RNG rng(17);
  cv::Mat noise(40, 57, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(noise, kMaskLevels, 1.0);
  ASSERT_FALSE(table.empty());
  std::vector<std::pair<Map, cv::Size>> cases = {
      {{0.2, 0.01, -3, 0.02, 0.25, -2, 0.0005, 0.0007, 1}, {300, 190}},
      {{1, 0.2, 3, 0.1, 1, -2, 0, 1, -5}, {83, 21}},          // W is 0 on row 5
      {{0.5, 0, 3, 0, 0.5, 2, -0.25, 0, 10}, {67, 13}},       // and on column 40
      {{1e7, 3, -5, 2, 1e7, 1, 0, 0, 1}, {64, 16}},           // clamped to the int range
      {{-1e9, 0, 1e12, 0, 1e9, -1e12, 1e-3, 0, 1}, {40, 9}},  // clamped, W changes sign
      {{1, 0, 55.5, 0, 1, 38.5, 0, 0, 1}, {9, 9}},            // the last row and column
  };
  for (int i = 0; i < 40; ++i) {
    Map m;
    for (double& v : m) v = rng.uniform(-1.0, 1.0);
    m[2] = rng.uniform(-30.0, 80.0);
    m[5] = rng.uniform(-30.0, 60.0);
    m[6] *= 0.01;
    m[7] *= 0.01;
    m[8] = rng.uniform(0.5, 2.0);
    cases.push_back({m, cv::Size(rng.uniform(1, 140), rng.uniform(1, 40))});
  }
  // Every kernel this processor runs (the AVX-512 one takes two rows at a time: odd heights
  // and tiles narrower than eight pixels are among the sizes).
  for (const WarpKernel kernel : {WarpKernel::kScalar, WarpKernel::kAvx2, WarpKernel::kAvx512}) {
    if (!WarpKernelRunsHere(kernel)) continue;
    for (const auto& [m, size] : cases) {
      cv::Mat ours;
      ASSERT_TRUE(ExactTemplateWarpInverse(table, m, size, &ours, kernel));
      const int bw = WarpBlockWidth(size);
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
          const cv::Point p = WarpSourcePosition(m, x, y, bw);
          ASSERT_EQ(ours.at<uchar>(y, x), InterpolateAt(table, p.x, p.y))
              << "kernel " << static_cast<int>(kernel) << " at " << x << "," << y << " of "
              << size << " for " << cv::Mat(3, 3, CV_64F, (void*)m.data());
        }
      }
    }
  }
}

TEST(ExactTemplateWarp, WeightsMatchRemapForEveryFraction) {
  // One destination pixel per fraction index, each over its own random 2 x 2 neighbourhood.
  cv::RNG rng(3);
  cv::Mat xy(1, 1024, CV_16SC2), fraction(1, 1024, CV_16UC1);
  for (int i = 0; i < 1024; ++i) {
    xy.at<cv::Vec2s>(0, i) = cv::Vec2s(short(2 * i), 0);
    fraction.at<ushort>(0, i) = ushort(i);
  }
  for (int round = 0; round < 24; ++round) {
    cv::Mat source(2, 2048, CV_8UC1);
    if (round == 0) {
      source.setTo(255);
    } else if (round == 1) {
      for (int x = 0; x < 2048; ++x) source.col(x).setTo(x % 2 ? 0 : 255);
    } else {
      rng.fill(source, cv::RNG::UNIFORM, 0, 256);
    }
    cv::Mat remapped;
    cv::remap(source, remapped, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    for (int i = 0; i < 1024; ++i) {
      const std::array<int, 4> w = BilinearWeights(i);
      ASSERT_EQ(w[0] + w[1] + w[2] + w[3], 32768) << i;
      const int value = (w[0] * source.at<uchar>(0, 2 * i) + w[1] * source.at<uchar>(0, 2 * i + 1) +
                         w[2] * source.at<uchar>(1, 2 * i) + w[3] * source.at<uchar>(1, 2 * i + 1) +
                         16384) >> 15;
      ASSERT_EQ(remapped.at<uchar>(0, i), value) << "fraction " << i << " round " << round;
    }
  }
}

TEST(TemplateWarpTable, CountsMixedCellsOfEveryRectangle) {
  const cv::Mat grey = (cv::Mat_<uchar>(4, 5) << 9, 9, 9, 9, 0,  //
                        9, 9, 7, 9, 0,                             //
                        9, 9, 9, 9, 0,                             //
                        9, 9, 9, 9, 9);
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, kMaskLevels, 1.0);
  ASSERT_FALSE(table.empty());
  auto pixel = [&](int x, int y) {
    return x < 0 || y < 0 || x >= grey.cols || y >= grey.rows ? 0 : int(grey.at<uchar>(y, x));
  };
  auto mixed = [&](int cx, int cy) {
    const int v = pixel(cx, cy);
    return v != pixel(cx + 1, cy) || v != pixel(cx, cy + 1) || v != pixel(cx + 1, cy + 1);
  };
  for (int cy0 = -1; cy0 < grey.rows; ++cy0) {
    for (int cy1 = cy0; cy1 < grey.rows; ++cy1) {
      for (int cx0 = -1; cx0 < grey.cols; ++cx0) {
        for (int cx1 = cx0; cx1 < grey.cols; ++cx1) {
          int expected = 0;
          for (int cy = cy0; cy <= cy1; ++cy) {
            for (int cx = cx0; cx <= cx1; ++cx) expected += mixed(cx, cy);
          }
          ASSERT_EQ(table.MixedCells(cx0, cy0, cx1, cy1), expected)
              << cx0 << "," << cy0 << "-" << cx1 << "," << cy1;
        }
      }
    }
  }
  // Templates the table does not describe: another type, or too many mixed cells for the
  // default share.
  EXPECT_TRUE(
      TemplateWarpTable::FromGrey(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)), kMaskLevels).empty());
  EXPECT_TRUE(TemplateWarpTable::FromGrey(cv::Mat(), kMaskLevels).empty());
  cv::Mat ramp(20, 30, CV_8UC1);
  for (int x = 0; x < ramp.cols; ++x) ramp.col(x).setTo(x);
  EXPECT_TRUE(TemplateWarpTable::FromGrey(ramp, kMaskLevels).empty());
  EXPECT_FALSE(TemplateWarpTable::FromGrey(ramp, kMaskLevels, 1.0).empty());
}

// The cache-sized query against the count, and the masks' bits of a box without a mixed cell
// against its pixel: on a template wider than a word of cells and taller than several blocks,
// with lone mixed cells (some on a level) at word and block edges; on one whose mixed cells
// sit in a corner, far more cells from most of it than the stored distance reaches; and on a
// flat one whose middle is that far from its edge (boxes around it wider than that hold no
// mixed cell).
TEST(TemplateWarpTable, AnyMixedCellsIsWhetherTheCountIsPositive) {
  cv::Mat lines(75, 150, CV_8UC1, cv::Scalar(90));
  cv::line(lines, {10, 60}, {140, 5}, cv::Scalar(255), 3);
  cv::circle(lines, {100, 40}, 12, cv::Scalar(255), 1);
  for (const cv::Point spot : {cv::Point(62, 7), cv::Point(63, 30), cv::Point(127, 70),
                               cv::Point(0, 0), cv::Point(149, 74), cv::Point(15, 15)}) {
    lines.at<uchar>(spot) = 200;
  }
  cv::rectangle(lines, cv::Rect(30, 44, 5, 4), cv::Scalar(10), cv::FILLED);
  // The template's own edge is mixed too (its outside is 0): this one has none.
  cv::Mat far(400, 700, CV_8UC1, cv::Scalar(0));
  cv::rectangle(far, cv::Rect(3, 2, 9, 6), cv::Scalar(90), cv::FILLED);
  const cv::Mat flat(620, 700, CV_8UC1, cv::Scalar(90));
  std::mt19937 rng(3);
  for (const cv::Mat& grey : {lines, far, flat}) {
    const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, kMaskLevels, 1.0);
    ASSERT_FALSE(table.empty());
    auto range = [&rng](int last) {
      std::uniform_int_distribution<int> any(-1, last);
      int a = any(rng), b = any(rng);
      // Narrow ranges too, as the finest tiles ask them.
      if (rng() % 2) b = std::min(last, a + static_cast<int>(rng() % 4));
      return std::make_pair(std::min(a, b), std::max(a, b));
    };
    int positive = 0;
    for (int i = 0; i < 200000; ++i) {
      const auto [cx0, cx1] = range(grey.cols);
      const auto [cy0, cy1] = range(grey.rows);
      const bool expected = table.MixedCells(cx0, cy0, cx1, cy1) != 0;
      positive += expected;
      ASSERT_EQ(table.AnyMixedCells(cx0, cy0, cx1, cy1), expected)
          << grey.cols << ": " << cx0 << "," << cy0 << "-" << cx1 << "," << cy1;
      const int v = table.Pixel(cx0, cy0);
      const int value_bits = v == 10 || v == 200 ? TemplateWarpTable::kOnALevel
                                                 : int{v > 10} | (int{v > 200} << 1);
      ASSERT_EQ(table.BoxMaskBits(cx0, cy0, cx1, cy1),
                expected ? TemplateWarpTable::kMixedBox : value_bits)
          << grey.cols << ": " << cx0 << "," << cy0 << "-" << cx1 << "," << cy1;
    }
    EXPECT_GT(positive, 100) << grey.cols;
    EXPECT_LT(positive, 180000) << grey.cols;
  }
}

TEST(WarpTemplateGrey, EqualsTheGreyOfTheColourWarpThroughEveryPath) {
  // The installed OpenCV is the one the rule restates: the fast warp is in use.
  if (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR == 6) {
    EXPECT_TRUE(ExactWarpAgreesWithOpenCv());
    EXPECT_TRUE(ColourWarpIsChannelWarps());
    EXPECT_TRUE(GreyOfBgrIsCvtColor());
  }
  cv::RNG rng(8);
  const cv::Mat colour = DrawPitchTemplate();
  cv::Mat tinted = colour.clone();
  tinted.at<cv::Vec3b>(300, 300)[2] ^= 1;  // no grey channel
  cv::Mat ramp_grey(680, 1050, CV_8UC1);
  for (int x = 0; x < ramp_grey.cols; ++x) ramp_grey.col(x).setTo(x % 256);
  cv::Mat ramp;  // a grey channel but no warp table
  cv::cvtColor(ramp_grey, ramp, cv::COLOR_GRAY2BGR);
  // Colour grass, and the same with a fourth channel the grey conversion does not read.
  const cv::Mat greener = GreenerPitchTemplate();
  cv::Mat greener_alpha;
  cv::cvtColor(greener, greener_alpha, cv::COLOR_BGR2BGRA);
  for (int y = 0; y < greener_alpha.rows; ++y) {
    for (int x = 0; x < greener_alpha.cols; ++x) {
      greener_alpha.at<cv::Vec4b>(y, x)[3] = static_cast<uchar>(x * y);
    }
  }
  for (const cv::Mat& image : {colour, tinted, ramp, greener, greener_alpha}) {
    const TemplateImage prepared(image);
    for (int i = 0; i < 4; ++i) {
      const cv::Mat h = PlausibleHomography(rng, {1280, 720});
      cv::Mat expected;
      cv::Mat warped;
      cv::warpPerspective(image, warped, h, {1280, 720});
      cv::cvtColor(warped, expected, cv::COLOR_BGR2GRAY);
      const cv::Mat actual = WarpTemplateGrey(prepared, h, 1280, 720);
      ASSERT_EQ(cv::countNonZero(actual != expected), 0) << i;
    }
  }
  // A matrix the exact warp declines (not finite): warpPerspective's own image.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const cv::Mat not_finite = (cv::Mat_<double>(3, 3) << 1, 0, nan, 0, 1, 0, 0, 0, 1);
  cv::Mat declined;
  EXPECT_FALSE(ExactTemplateWarp(FixtureTable(), not_finite, {64, 48}, &declined));
  cv::Mat expected_grey;
  cv::warpPerspective(FixtureGrey(), expected_grey, not_finite, {64, 48});
  EXPECT_EQ(cv::countNonZero(WarpTemplateGrey(TemplateImage(colour), not_finite, 64, 48) !=
                             expected_grey),
            0);
  EXPECT_FALSE(TemplateImage(colour).warp_table().empty());
  EXPECT_TRUE(TemplateImage(tinted).warp_table().empty());
  EXPECT_TRUE(TemplateImage(ramp).warp_table().empty());
  // The colour templates are warped channel by channel through the exact warp.
  for (const cv::Mat& image : {tinted, greener, greener_alpha}) {
    EXPECT_EQ(TemplateImage(image).channel_tables().size(), 3u);
  }
  EXPECT_TRUE(TemplateImage(colour).channel_tables().empty());
}

}  // namespace
}  // namespace mivra

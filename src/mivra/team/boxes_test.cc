#include "mivra/team/boxes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivra {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CalculateIou, Table) {
  struct Case {
    Box a, b;
    double iou;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},  // touching: zero intersection, no miss
      {{0, 0, 10, 10}, {11, 0, 20, 10}, 0.0},
      {{5, 5, 5, 5}, {5, 5, 5, 5}, 0.0},       // zero union, no division
  };
  for (const Case& c : cases) EXPECT_EQ(CalculateIou(c.a, c.b), c.iou);
  EXPECT_EQ(CalculateIou({0, 0, 10, 10}, {5, 0, 15, 10}), 0.3333333333333333);
}

TEST(CalculateIou, NaNFollowsHostMaxMin) {
  // max(NaN, 0) keeps NaN (first argument), max(0, NaN) keeps 0.
  EXPECT_TRUE(std::isnan(CalculateIou({kNaN, 0, 10, 10}, {0, 0, 10, 10})));
  // The second box's NaN x1 loses to the first box's 0: intersection 100, union NaN.
  EXPECT_TRUE(std::isnan(CalculateIou({0, 0, 10, 10}, {kNaN, 0, 10, 10})));
}

TEST(FindBestMatch, SinglePrecisionAndTies) {
  BestMatch m = FindBestMatch({0, 0, 10, 10}, {{0, 0, 10, 10}, {0, 0, 10, 10}}, 0.3);
  ASSERT_TRUE(m.index.has_value());
  EXPECT_EQ(*m.index, 0u);
  EXPECT_EQ(m.iou, 1.0);

  m = FindBestMatch({0, 0, 10, 10}, {{5, 0, 15, 10}}, 0.3);
  ASSERT_TRUE(m.index.has_value());
  EXPECT_EQ(m.iou, 0.3333333432674408);  // the float32 third, widened
}

TEST(FindBestMatch, Threshold) {
  // 29 / 100 overlap: below 0.3.
  EXPECT_FALSE(FindBestMatch({0, 0, 10, 10}, {{0, 0, 10, 2.9f}}, 0.3).index.has_value());
  // Threshold 0 and nothing overlapping: the first entry wins with IoU 0.
  BestMatch m = FindBestMatch({0, 0, 10, 10}, {{50, 50, 60, 60}, {70, 70, 80, 80}}, 0.0);
  ASSERT_TRUE(m.index.has_value());
  EXPECT_EQ(*m.index, 0u);
  EXPECT_EQ(m.iou, 0.0);
  EXPECT_FALSE(FindBestMatch({0, 0, 10, 10}, {}, 0.0).index.has_value());
}

TEST(FindBestMatch, NaNBoxGetsZeroAndLaterMatchWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  BestMatch m = FindBestMatch({0, 0, 10, 10}, {{nan, 0, 10, 10}, {0, 0, 10, 9}}, 0.5);
  ASSERT_TRUE(m.index.has_value());
  EXPECT_EQ(*m.index, 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(m.iou), 0.9f);
}

TEST(OverlapsStaff, Table) {
  struct Case {
    Box player;
    BoxF staff;
    bool overlaps;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 8}, true},     // IoU 0.8 exactly
      {{0, 0, 10, 10}, {0, 0, 10, 7}, false},    // 0.7
      {{0, 0, 10, 10}, {0, 0, 10, 10}, true},    // same corners
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false},  // touching along an edge
      {{5, 5, 5, 5}, {5, 5, 5, 5}, false},       // zero areas, zero union
  };
  for (const Case& c : cases) EXPECT_EQ(OverlapsStaff(c.player, {c.staff}), c.overlaps);
  EXPECT_TRUE(OverlapsStaff({0, 0, 10, 10}, {{100, 100, 110, 110}, {0, 0, 10, 9}}));
  EXPECT_FALSE(OverlapsStaff({0, 0, 10, 10}, {}));
}

}  // namespace
}  // namespace mivra

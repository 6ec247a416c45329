#include "mivra/team/frame_boxes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/util/errors.h"

namespace mivra {
namespace {

struct Out {
  double x1, y1, x2, y2, cls_id, conf;
  bool operator==(const Out& o) const {
    return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2 && cls_id == o.cls_id &&
           conf == o.conf;
  }
};

std::vector<Out> Build(const std::vector<DetectionRow>& rows,
                       const std::map<size_t, int64_t>& teams = {}) {
  std::vector<Out> out;
  for (const OutputBox& b : BuildFrameBoxes(rows, teams)) {
    out.push_back({b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf});
  }
  return out;
}

std::vector<double> Classes(const std::vector<DetectionRow>& rows,
                            const std::map<size_t, int64_t>& teams = {}) {
  std::vector<double> cls;
  for (const OutputBox& b : BuildFrameBoxes(rows, teams)) cls.push_back(b.cls_id);
  return cls;
}

TEST(BuildFrameBoxes, ClassRules) {
  // One row per case: (row, team prediction or 0, expected class or -1 for dropped).
  struct Case {
    DetectionRow row;
    int team;
    double expected;
  } cases[] = {
      {{0, 0, 10, 10, 0.6, 2}, 0, 2},     // confident player without a team
      {{0, 0, 10, 10, 0.59, 2}, 0, -1},   // unconfident player
      {{0, 0, 10, 10, 0.9, 2}, 7, 7},     // team remapping
      {{0, 0, 10, 10, 0.9, 2}, 6, 6},
      {{0, 0, 10, 10, 0.9, 4}, 0, -1},    // staff never output
      {{0, 0, 10, 10, 0.49, 3}, 0, -1},   // class 3 below 0.5
      {{0, 0, 10, 10, 0.5, 3}, 0, 3},
      {{0, 0, 10, 10, 0.1, 1.0}, 0, 1},   // other classes pass through, truncated
      {{0, 0, 10, 10, 0.1, 5.0}, 0, 5},
      {{0, 0, 10, 10, 0.1, 2.5}, 0, 2},   // 2.5 is not "class value 2": no floor
      {{0, 0, 10, 10, 0.1, 4.7}, 0, -1},  // mapped class "4"
  };
  for (const Case& c : cases) {
    std::map<size_t, int64_t> teams;
    if (c.team) teams[0] = c.team;
    std::vector<double> cls = Classes({c.row}, teams);
    if (c.expected < 0) {
      EXPECT_TRUE(cls.empty()) << c.row.cls << " " << c.row.conf;
    } else {
      ASSERT_EQ(cls.size(), 1u) << c.row.cls << " " << c.row.conf;
      EXPECT_EQ(cls[0], c.expected);
    }
  }
}

TEST(BuildFrameBoxes, CornersTruncateTowardZero) {
  std::vector<Out> out = Build({{10.7, 20.2, 55.9, 80.0, 0.7, 1}, {-0.4, -3.9, 5, 5, 0.7, 1}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Out{10, 20, 55, 80, 1, 0.7}));
  EXPECT_EQ(out[1], (Out{0, -3, 5, 5, 1, 0.7}));
  EXPECT_FALSE(std::signbit(out[1].x1));
  EXPECT_THROW(Build({{std::numeric_limits<double>::quiet_NaN(), 0, 1, 1, 0.7, 1}}), ValueError);
  EXPECT_THROW(Build({{0, 0, std::numeric_limits<double>::infinity(), 1, 0.7, 1}}),
               OverflowError);
}

TEST(BuildFrameBoxes, StaffOverlap) {
  const DetectionRow staff{0, 0, 10, 8, 0.1, 4};
  // Player of IoU 0.8 with a low-confidence staff box: removed, with its team too.
  EXPECT_TRUE(Classes({{0, 0, 10, 10, 0.9, 2}, staff}).empty());
  EXPECT_TRUE(Classes({{0, 0, 10, 10, 0.9, 2}, staff}, {{0, 7}}).empty());
  // IoU 0.7: kept.
  EXPECT_EQ(Classes({{0, 0, 10, 10, 0.9, 2}, {0, 0, 10, 7, 0.9, 4}}), std::vector<double>{2});
  // Only confident players with class value exactly 2 take part.
  EXPECT_EQ(Classes({{0, 0, 10, 10, 0.9, 2.5}, staff}), std::vector<double>{2});
  EXPECT_EQ(Classes({{0, 0, 10, 10, 0.6, 2}, {0, 0, 10, 10, 0.6, 1}}),
            (std::vector<double>{2, 1}));  // no staff box, no check
  EXPECT_EQ(StaffOverlapRows({{0, 0, 10, 10, 0.6, 2}, staff, {0, 0, 10, 9, 0.6, 2},
                              {50, 50, 60, 60, 0.9, 2}}),
            (std::vector<size_t>{0, 2}));
}

TEST(BuildFrameBoxes, SingleBall) {
  // Balls at rows 0 and 5, conf 0.7 and 0.9: only the row-5 ball, last.
  std::vector<DetectionRow> rows = {{0, 0, 1, 1, 0.7, 0}, {1, 1, 2, 2, 0.8, 1},
                                    {2, 2, 3, 3, 0.8, 2}, {3, 3, 4, 4, 0.8, 3},
                                    {4, 4, 5, 5, 0.8, 1}, {5, 5, 6, 6, 0.9, 0}};
  std::vector<Out> out = Build(rows);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.back(), (Out{5, 5, 6, 6, 0, 0.9}));
  EXPECT_EQ(out[0].cls_id, 1);
  // Equal conf: the earlier ball stays and moves to the end.
  rows[5].conf = 0.7;
  out = Build(rows);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.back(), (Out{0, 0, 1, 1, 0, 0.7}));
  // A single ball stays where its row puts it.
  out = Build({{0, 0, 1, 1, 0.3, 0}, {1, 1, 2, 2, 0.8, 1}});
  EXPECT_EQ(out[0].cls_id, 0);
  EXPECT_TRUE(BuildFrameBoxes({}, {}).empty());
}

TEST(PlayerCropWindow, ClampsToTheFrame) {
  struct Case {
    DetectionRow row;
    CropWindow want;
  } cases[] = {
      {{10.9, 20.2, 30.7, 40.0, 0.9, 2}, {20, 40, 10, 30}},
      {{-5, -8, 30, 40, 0.9, 2}, {0, 40, 0, 30}},         // past left/top: cut, not wrapped
      {{90, 50, 150, 130, 0.9, 2}, {50, 100, 90, 100}},   // past right/bottom
      {{-30, 10, -5, 20, 0.9, 2}, {10, 20, 0, 0}},        // wholly left: empty
      {{1e300, 10, 2e300, 20, 0.9, 2}, {10, 20, 100, 100}},
  };
  for (const Case& c : cases) {
    CropWindow w = PlayerCropWindow(c.row, 100, 100);
    EXPECT_EQ(w.row_begin, c.want.row_begin);
    EXPECT_EQ(w.row_end, c.want.row_end);
    EXPECT_EQ(w.col_begin, c.want.col_begin);
    EXPECT_EQ(w.col_end, c.want.col_end);
  }
  EXPECT_TRUE(PlayerCropWindow({10.2, 0, 10.9, 10, 0.9, 2}, 100, 100).empty());
}

TEST(PredictionLine, NoFramesNoDivision) {
  EXPECT_EQ(PredictionLine(8, 8), "Predicting teams for 8/8 frames (saving 0% compute)");
  EXPECT_EQ(PredictionLine(1, 3), "Predicting teams for 1/3 frames (saving 67% compute)");
  EXPECT_EQ(PredictionLine(0, 0), "Predicting teams for 0/0 frames (saving 0% compute)");
}

TEST(IsPlayerRow, TruncatedClass) {
  EXPECT_TRUE(IsPlayerRow({0, 0, 0, 0, 0, 2.9}));
  EXPECT_FALSE(IsPlayerRow({0, 0, 0, 0, 0, 3}));
  EXPECT_THROW(IsPlayerRow({0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()}),
               ValueError);
}

}  // namespace
}  // namespace mivra

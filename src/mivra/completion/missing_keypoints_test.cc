/*
 * Checks the keypoint completion by running it over made-up lists of 32 entries and comparing what
 * it places, prints and reads with values worked out by hand. An in-memory caller supplies the
 * entries and logs each callback, and a table-driven helper runs one list per row and compares the
 * placements. The tests follow the routine's stages: five-point fit, line groups, off-line rules,
 * crossing point, extrapolation and centre circle. The later ones pin the read order and the
 * errors, then exercise the line fit, the 2x2 solve and the median directly. Tables use keypoint
 * numbers from 1, while the callbacks use slots from 0, so slot = keypoint - 1.
 */
#include "mivra/completion/missing_keypoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mivra/completion/line_math.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A working list held in plain numbers, recording what the routine reads, places and prints.
class FakeList : public CompletionIO {
 public:
  // Keypoint number (1..32) to (x, y); every other slot is (0, 0).
  explicit FakeList(const std::map<int, std::pair<double, double>>& keypoints) {
    for (const auto& [keypoint, xy] : keypoints) {
      // The caller's keypoint must lie in 1..32, since it is turned into an array index without a
      // range check.
      KeypointEntry& e = entries_[keypoint - 1];
      e.x.value = xy.first;
      e.y.value = xy.second;
      // A point counts as missing only when both coordinates are 0, so (0, 5) would still be
      // present. A NaN coordinate also leaves the point present, because NaN never compares equal
      // to 0; the non-finite tests depend on that.
      e.present = !(xy.first == 0.0 && xy.second == 0.0);
    }
  }

  KeypointEntry Read(int slot) override {
    // The slot is logged before the possible throw, so a failing read still appears as the last
    // entry of the log.
    reads.push_back(slot);
    if (slot == unreadable_slot) throw std::runtime_error("unreadable");
    return entries_[slot];
  }
  // Keeps the last placement of a slot and leaves the entries untouched, so a later read of that
  // slot would return the original point. The routine therefore has to carry placed points forward
  // in its own copy, as it does when a crossing point uses a line it has just filled.
  void Place(const PlacedPoint& p) override { placed[p.slot] = p; }
  void Print(const std::string& text, bool with_working_list) override {
    // The fixed marker stands for the list's text, so a test can check whether the list was asked
    // for without depending on how it is formatted.
    lines.push_back(text + (with_working_list ? "<list>" : ""));
  }

  // Gives write access to an entry after construction, for setting a coordinate error that the
  // constructor's plain numbers cannot express. It leaves the presence flag as the constructor
  // derived it.
  KeypointEntry& entry(int keypoint) { return entries_[keypoint - 1]; }

  std::vector<int> reads;
  std::map<int, PlacedPoint> placed;
  std::vector<std::string> lines;
  // Slot whose read throws; -1 matches no slot, so by default no read fails.
  int unreadable_slot = -1;

 private:
  std::array<KeypointEntry, 32> entries_{};
};

struct Placed {
  int keypoint;
  double x;
  double y;
};

// One table row: the detected points and the complete set of placements they must lead to. An
// empty expected list means that the routine must place nothing.
struct Case {
  const char* name;
  std::map<int, std::pair<double, double>> detected;  // by keypoint number
  std::vector<Placed> expected;                        // every point placed, by keypoint
  PlacedForm form;                                     // of the last expected point
};

void ExpectPlacements(const Case& c) {
  FakeList list(c.detected);
  CalculateMissingKeypoints(list);
  // Equal sizes plus the lookup of each expected point below rule out extra placements as well as
  // missing ones. This is an ASSERT because the later lookups would be pointless on a mismatch.
  ASSERT_EQ(list.placed.size(), c.expected.size()) << c.name;
  for (const auto& want : c.expected) {
    auto it = list.placed.find(want.keypoint - 1);
    ASSERT_NE(it, list.placed.end()) << c.name << ": keypoint " << want.keypoint;
    const PlacedPoint& got = it->second;
    // The 64-bit form carries its coordinates in separate integer fields, so the comparison has to
    // choose the pair that matches the form. Exact equality is fine because the expected values
    // are whole numbers.
    const bool int64 = got.form == PlacedForm::kInt64Pair;
    EXPECT_EQ(int64 ? static_cast<double>(got.x64) : got.x, want.x)
        << c.name << ": keypoint " << want.keypoint;
    EXPECT_EQ(int64 ? static_cast<double>(got.y64) : got.y, want.y)
        << c.name << ": keypoint " << want.keypoint;
  }
  if (!c.expected.empty()) {
    // The form is compared for the last listed point only, so the order of a row's expected points
    // matters: the point whose form is to be checked goes last.
    EXPECT_EQ(list.placed.at(c.expected.back().keypoint - 1).form, c.form) << c.name;
  }
}

constexpr PlacedForm kInts = PlacedForm::kIntegers;
constexpr PlacedForm kInt64 = PlacedForm::kInt64Pair;

// In the first row the fit through keypoints 1-4 is y = 10x - 900. The median y 250 gives x = 115,
// and 115 * 33 = 3795 is stored for the whole opposite line, at height 250. The way back gives 115
// * 0.0303 = 3.48, stored as 3. The flat row has no usable slope, so the median x 135 takes its
// place: 135 * 33 = 4455. The unchanged rows show that the case needs exactly its pattern of four
// points on one line plus keypoint 9 or 22.
TEST(FivePointCase, FitsTheLineAndFillsTheOppositeLine) {
  const Case cases[] = {
      {"left 1-6 onto 10-13, factor 33",
       {{1, {100, 100}}, {2, {110, 200}}, {3, {120, 300}}, {4, {130, 400}}, {9, {50, 50}}},
       {{10, 3795, 250}, {11, 3795, 250}, {12, 3795, 250}, {13, 3795, 250}},
       kInts},
      {"left 10-13 onto 1-6, factor 0.0303",
       {{10, {100, 100}}, {11, {110, 200}}, {12, {120, 300}}, {13, {130, 400}}, {9, {50, 50}}},
       {{1, 3, 250}, {2, 3, 250}, {3, 3, 250}, {4, 3, 250}, {5, 3, 250}, {6, 3, 250}},
       kInts},
      // median y 250.5: the equation takes the rounded 250 (x 102.5 * 1.177), not 250.5
      // (which would give 135).
      {"right 18-21 onto 25-30 uses the rounded median",
       {{18, {100, 250}}, {19, {110, 250}}, {20, {120, 251}}, {21, {130, 251}}, {22, {5, 5}}},
       {{25, 121, 250}, {26, 121, 250}, {27, 121, 250}, {28, 121, 250}, {29, 121, 250},
        {30, 121, 250}},
       kInts},
      {"right 25-30 onto 18-21, factor 0.85",
       {{25, {900, 100}}, {26, {905, 210}}, {27, {912, 330}}, {28, {920, 450}}, {22, {5, 5}}},
       {{18, 773, 270}, {19, 773, 270}, {20, 773, 270}, {21, 773, 270}},
       kInts},
      {"flat row: slope 0 takes the median x",
       {{1, {100, 300}}, {2, {120, 300}}, {3, {150, 300}}, {4, {170, 300}}, {9, {50, 50}}},
       {{10, 4455, 300}, {11, 4455, 300}, {12, 4455, 300}, {13, 4455, 300}},
       kInts},
      {"a fifth point on line 7-8 instead of keypoint 9: unchanged",
       {{1, {100, 100}}, {2, {110, 200}}, {3, {120, 300}}, {4, {130, 400}}, {7, {50, 50}}},
       {},
       kInts},
      {"three on 10-13, one on 7-8 and keypoint 9: unchanged",
       {{10, {100, 100}}, {11, {110, 200}}, {12, {120, 300}}, {7, {50, 50}}, {9, {60, 60}}},
       {},
       kInts},
      {"six present points: unchanged",
       {{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}, {4, {4, 4}}, {9, {5, 5}}, {10, {6, 6}}},
       {},
       kInts},
  };
  for (const auto& c : cases) ExpectPlacements(c);
}

// Points between or beyond the two anchors are placed by their share of the anchors' distance and
// rounded to the nearest integer. For 18 (800, 150) and 20 (820, 400), keypoint 19 lies 48% of the
// way, so x = 809.6 becomes 810 and y = 270. A line needs two of its points to be filled, which is
// why one point on each line gives nothing.
TEST(LineGroups, InterpolateAlongTheBestVerticalLine) {
  const Case cases[] = {
      {"left 2 and 4: extrapolated beyond both anchors",
       {{2, {100, 200}}, {4, {120, 500}}},
       {{1, 91, 60}, {3, 108, 314}, {5, 128, 614}, {6, 137, 753}},
       kInts},
      // The filled line 1-6 gives "5-13" both its points; keypoint 9 is then placed at the
      // crossing (checked in its own test).
      {"left 1, 6 and 13",
       {{1, {50, 40}}, {6, {30, 700}}, {13, {400, 600}}},
       {{2, 46, 173}, {3, 43, 281}, {4, 37, 459}, {5, 34, 567}, {9, 280, 392}},
       kInts},
      {"right 18 and 20; no counterpart of the left extrapolation",
       {{18, {800, 150}}, {20, {820, 400}}},
       {{19, 810, 270}, {21, 830, 520}},
       kInts},
      {"one point on each vertical line: nothing",
       {{1, {10, 10}}, {7, {20, 20}}, {10, {30, 30}}},
       {},
       kInts},
      // "2-10" has both its points, so keypoint 9 follows at the crossing.
      {"tie between 1-6 and 10-13: the first is filled",
       {{1, {10, 10}}, {2, {12, 100}}, {10, {200, 100}}, {12, {210, 300}}},
       {{3, 14, 173}, {4, 16, 293}, {5, 18, 367}, {6, 20, 457}, {9, 138, 234}},
       kInts},
  };
  for (const auto& c : cases) ExpectPlacements(c);
}

// In the comments of the rows, P is the detected point off the line, J a point on the line and
// F(n) the position of keypoint n before it is cut to integers. Points from these rules lose their
// fraction instead of being rounded: H6 computes y = 386.994 and stores 386, while the filled line
// points round. V5 is the row that checks the 64-bit form, because its rule point is the last one
// listed; most other rows end with keypoint 22, placed afterwards at the crossing.
TEST(OffLineRules, EachRuleOfTheRightSide) {
  const Case cases[] = {
      // V1: 25-30 filled; kp_18 = P + (F(26) - J), J at the height of keypoint 19.
      {"V1",
       {{19, {700, 300}}, {25, {900, 100}}, {30, {960, 700}}},
       {{26, 912, 221}, {27, 922, 319}, {28, 938, 481}, {29, 948, 579}, {18, 688, 183},
        {22, 780, 375}},
       kInts},
      // V2: J (805.5, 232.5) + (P - J) * 157 / 110 = (940.377, 243.205).
      {"V2",
       {{18, {800, 150}}, {21, {820, 450}}, {23, {900, 240}}},
       {{19, 806, 248}, {20, 814, 352}, {27, 940, 243}, {22, 855, 303}},
       kInts},
      // V3: J (793.25, 48.75) at the height of keypoint 25; P + (F(18) - J).
      {"V3",
       {{18, {800, 150}}, {21, {820, 450}}, {25, {1000, 50}}},
       {{19, 806, 248}, {20, 814, 352}, {26, 1006, 151}, {22, 878, 300}},
       kInts},
      // V4: J (826.75, 551.25) at the height of keypoint 30; P + (F(21) - J).
      {"V4",
       {{18, {800, 150}}, {21, {820, 450}}, {30, {1010, 700}}},
       {{19, 806, 248}, {20, 814, 352}, {29, 1003, 598}, {22, 871, 349}},
       kInts},
      // V5: kp_18 = (510, 152); kp_26 = kp_18 + (88, 0) * 157 / 110; kp_18 is not stored.
      {"V5",
       {{19, {510, 256}}, {23, {598, 240}}, {24, {598, 384}}},
       {{26, 635, 152}},
       kInt64},
      // V6: J (598, 152); P + (F(23) - J) = (640.5, 238.25).
      {"V6",
       {{23, {598, 240}}, {24, {598, 384}}, {26, {640.5, 150.25}}},
       {{27, 640, 238}, {22, 546, 314}},
       kInts},
      {"V7",
       {{23, {598, 240}}, {24, {598, 384}}, {29, {636, 472}}},
       {{28, 636, 384}, {22, 551, 312}},
       kInts},
      // H1: P + (F(26) - F(18)) * 47 / 157 = (947.898, 201.497).
      {"H1",
       {{18, {700, 90}}, {26, {860, 95}}, {23, {900, 200}}},
       {{27, 947, 201}, {22, 911, 284}},
       kInts},
      // H2: P + (F(27) - F(23)) * 157 / 47 = (636.936, 156.681).
      {"H2",
       {{23, {598, 240}}, {27, {636, 242}}, {18, {510, 150}}},
       {{26, 636, 156}, {22, 551, 308}},
       kInts},
      {"H3",
       {{19, {510, 256}}, {23, {598, 240}}, {27, {636, 240}}},
       {{18, 503, 152}, {22, 556, 312}},
       kInts},
      // H4: P + (F(28) - F(24)) * 157 / 47 = (638.936, 476.681), keypoint 21 gives 29.
      {"H4",
       {{24, {598, 384}}, {28, {636, 386}}, {21, {512, 470}}},
       {{29, 638, 476}, {22, 549, 308}},
       kInts},
      {"H5",
       {{19, {510, 256}}, {24, {598, 384}}, {28, {636, 384}}},
       {{21, 508, 472}, {22, 552, 312}},
       kInts},
      // H6: P + (F(29) - F(21)) * 47 / 157 = (639.312, 386.994), keypoint 24 gives 28.
      {"H6",
       {{21, {512, 470}}, {29, {650, 480}}, {24, {598, 384}}},
       {{28, 639, 386}, {22, 538, 302}},
       kInts},
      {"vertical line with no point off it",
       {{25, {900, 100}}, {30, {960, 700}}},
       {{26, 912, 221}, {27, 922, 319}, {28, 938, 481}, {29, 948, 579}},
       kInts},
      {"horizontal line with no point off it", {{18, {700, 90}}, {26, {857, 90}}}, {}, kInts},
      // The left side has no such rules: keypoints 2 and 5 stay missing.
      {"left side places nothing off its line",
       {{1, {10, 10}}, {10, {200, 100}}, {12, {210, 300}}},
       {{11, 205, 196}, {13, 215, 396}},
       kInts},
  };
  for (const auto& c : cases) ExpectPlacements(c);
}

TEST(OffLineRules, StoredPairsAreTruncatedTowardZero) {
  FakeList list({{19, {510, 256}}, {23, {598, 240}}, {24, {598, 384}}});
  CalculateMissingKeypoints(list);
  // Slot 25 is keypoint 26: 510 + 88 * 157 / 110 = 635.6, so rounding would have given 636.
  const PlacedPoint& p = list.placed.at(25);
  EXPECT_EQ(p.form, PlacedForm::kInt64Pair);
  EXPECT_EQ(p.x64, 635);  // 635.6
  EXPECT_EQ(p.y64, 152);
}

TEST(OffLineRules, NonFiniteRulePointRaisesInsteadOfACorruptPair) {
  for (double bad : {kNaN, kInf}) {
    FakeList list({{19, {bad, 300}}, {25, {900, 100}}, {30, {960, 700}}});
    if (std::isnan(bad)) {
      EXPECT_THROW(CalculateMissingKeypoints(list), ValueError);
    } else {
      EXPECT_THROW(CalculateMissingKeypoints(list), OverflowError);
    }
    // Slot 17 is keypoint 18, the point the rule would have placed.
    EXPECT_EQ(list.placed.count(17), 0u);
  }
  // The loop above already requires the throw; this run pins the exact text of the message.
  FakeList list({{19, {kNaN, 300}}, {25, {900, 100}}, {30, {960, 700}}});
  try {
    CalculateMissingKeypoints(list);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
  }
}

// In the first row the midpoint of 7-8 is (100, 290), and moving t = 55 at right angles to that
// line gives (155, 290). That x also lies 105/160 of the way from keypoint 2 to keypoint 10. On
// the right the midpoint (900, 290) moves by -148 to x = 752. Parallel lines, or a line of zero
// length, leave the equations without a single solution, so x and y are then taken from the two
// lines separately: (200, 200) and (155, 90) give (200, 90).
TEST(CrossingPoint, SolvedSingularAndShortLines) {
  const Case cases[] = {
      {"left 7-8 and 2-10: t = 55",
       {{7, {100, 200}}, {8, {100, 380}}, {2, {50, 90}}, {10, {210, 90}}},
       {{9, 155, 290}},
       kInts},
      {"right 23-24 and 18-26: t = -148",
       {{23, {900, 200}}, {24, {900, 380}}, {18, {700, 90}}, {26, {857, 90}}},
       {{22, 752, 290}},
       kInts},
      {"parallel lines: x from the vertical projection, y from the horizontal one",
       {{7, {100, 200}}, {8, {300, 200}}, {2, {50, 90}}, {10, {210, 90}}},
       {{9, 200, 90}},
       kInts},
      {"a line whose ends coincide",
       {{7, {100, 200}}, {8, {100, 200}}, {2, {50, 90}}, {10, {210, 90}}},
       {{9, 100, 90}},
       kInts},
      {"keypoint 9 present: not placed",
       {{7, {100, 200}}, {8, {100, 380}}, {2, {50, 90}}, {10, {210, 90}}, {9, {1, 1}}},
       {},
       kInts},
  };
  for (const auto& c : cases) ExpectPlacements(c);
}

// Four points are detected and keypoint 9 is the fifth, so both left-side lines already report 5.
// The right side prints its line even though it has no points.
TEST(CrossingPoint, PrintsTheLinesAndTheCount) {
  FakeList list({{7, {100, 200}}, {8, {100, 380}}, {2, {50, 90}}, {10, {210, 90}}});
  CalculateMissingKeypoints(list);
  const std::vector<std::string> want = {
      "Calculating keypoint 9 using both vertical and horizontal lines: 7-8 and 2-10",
      "total_left_side_count: 5, result: <list>",
      "total_left_side_count: 5, result: <list>",
      "total_right_side_count: 0, result: <list>",
  };
  EXPECT_EQ(list.lines, want);
}

TEST(Extrapolation, KeypointOneFromTheInnerLine) {
  const Case cases[] = {
      // Fit through 10-13: m 9.92, b -3668.8; y 11 from 300 / 140; x 370.947 * 0.0303.
      {"10 and 12: one point, then the count is 5",
       {{10, {400, 300}}, {12, {420, 500}}},
       {{11, 410, 396}, {13, 430, 596}, {1, 11, 11}},
       kInts},
      {"all of 10-13 detected: skipped", {{10, {1, 300}}, {11, {2, 400}}, {12, {3, 500}},
                                          {13, {4, 600}}}, {}, kInts},
      {"flat line: median x of the detected points",
       {{10, {100, 200}}, {11, {300, 200}}},
       {{12, 515, 200}, {13, 715, 200}, {1, 6, 7}},
       kInts},
      {"one frame column: least-norm fit",
       {{10, {400, 300}}, {12, {400, 500}}},
       {{11, 400, 396}, {13, 400, 596}, {1, 0, 11}},
       kInts},
  };
  for (const auto& c : cases) ExpectPlacements(c);
}

// Two detected points plus the filled 11 and 13 make 4 in the first line. Keypoint 1 raises the
// count to 5 before the second line is printed.
TEST(Extrapolation, ClosingLineShowsTheFinalCount) {
  FakeList list({{10, {400, 300}}, {12, {420, 500}}});
  CalculateMissingKeypoints(list);
  ASSERT_EQ(list.lines.size(), 3u);
  EXPECT_EQ(list.lines[0], "total_left_side_count: 4, result: <list>");
  EXPECT_EQ(list.lines[1], "total_left_side_count: 5, result: <list>");
  EXPECT_EQ(list.lines[2], "total_right_side_count: 0, result: <list>");
}

// The missing point is mirrored in x about the centre-line point: 2 * 520 - 400 = 640. Its y is
// not computed but taken from the other circle point, which is why the test checks the source slot
// instead of a value. Either keypoint 14 or keypoint 15 can supply the centre line.
TEST(CentreCircle, MirrorsAcrossTheCentreLine) {
  {
    FakeList list({{31, {400, 300}}, {15, {520, 250}}});
    CalculateMissingKeypoints(list);
    const PlacedPoint& p = list.placed.at(31);
    EXPECT_EQ(p.form, PlacedForm::kIntegerXKeptY);
    EXPECT_EQ(p.x, 640);
    EXPECT_EQ(p.y_from_slot, 30);
  }
  {
    FakeList list({{32, {600.5, 310.0}}, {14, {500, 20}}});
    CalculateMissingKeypoints(list);
    EXPECT_EQ(list.placed.at(30).x, 400);  // 399.5 to the even neighbour
    EXPECT_EQ(list.placed.at(30).y_from_slot, 31);
  }
  // Nothing may be mirrored when both circle points are present, when neither is, or when there is
  // no centre-line point.
  for (const auto& detected : std::vector<std::map<int, std::pair<double, double>>>{
           {{31, {400, 300}}, {32, {640, 300}}, {15, {520, 250}}},
           {{15, {520, 250}}},
           {{31, {400, 300}}}}) {
    FakeList list(detected);
    CalculateMissingKeypoints(list);
    EXPECT_EQ(list.placed.count(30) + list.placed.count(31), 0u);
  }
}

// Keypoint 14 is present, so the centre line is settled without reading keypoint 15 (slot 14). On
// each side the crossing point, slot 8 or 21, is read after the other points. The order matters
// because a malformed entry must fail at the place where it is first read.
TEST(WorkingList, ReadsOnlyWhatTheRoutineReadsInOrder) {
  FakeList list({{14, {500, 20}}});
  CalculateMissingKeypoints(list);
  std::vector<int> want = {13, 30, 31};
  for (int s = 0; s <= 12; ++s) {
    if (s != 8) want.push_back(s);
  }
  want.push_back(8);
  for (int s = 17; s <= 29; ++s) {
    if (s != 21) want.push_back(s);
  }
  want.push_back(21);
  EXPECT_EQ(std::vector<int>(list.reads.begin(), list.reads.begin() + want.size()), want);
  for (int s : list.reads) EXPECT_TRUE(s != 14 && s != 15 && s != 16) << s;
}

// Slot 20 is keypoint 21, on the right side. The caller's own exception must pass through
// unchanged, and it must not suppress output the left side has already produced.
TEST(WorkingList, AFailingReadOnTheRightComesAfterTheLeftLines) {
  FakeList list({});
  list.unreadable_slot = 20;
  EXPECT_THROW(CalculateMissingKeypoints(list), std::runtime_error);
  EXPECT_EQ(list.lines.size(), 2u);  // the left side's two lines were printed first
}

TEST(WorkingList, CoordinateThatIsNotANumberRaisesWhenUsed) {
  // Unused: a side with six points is left alone.
  FakeList unused({{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}, {4, {4, 4}}, {5, {5, 5}},
                   {6, {6, 6}}});
  unused.entry(1).x.error = KeypointCoordinate::Error::kTypeError;
  EXPECT_NO_THROW(CalculateMissingKeypoints(unused));

  // Keypoint 2 is one of the two anchors here, so interpolation has to compute with its x. The
  // stored value is still a valid 100, which shows that the error field decides, not the number.
  FakeList used({{2, {100, 200}}, {4, {120, 500}}});
  used.entry(2).x.error = KeypointCoordinate::Error::kTypeError;
  used.entry(2).x.message = "must be real number, not str";
  try {
    CalculateMissingKeypoints(used);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "must be real number, not str");
  }
}

TEST(LineMath, LeastSquaresLineAndLeastNormForOneColumn) {
  FrameLine line = FitFrameLine({100, 110, 120, 130}, {100, 200, 300, 400});
  EXPECT_DOUBLE_EQ(line.slope, 10.0);
  EXPECT_DOUBLE_EQ(line.intercept, -900.0);
  // With every x equal to 400, any slope and intercept with 400 * slope + intercept = 448, the
  // mean y, fit equally well. The smallest such pair is 448 * (400, 1) / (400 * 400 + 1).
  line = FitFrameLine({400, 400, 400, 400}, {300, 396, 500, 596});
  EXPECT_NEAR(line.slope, 448.0 * 400.0 / 160001.0, 1e-12);
  EXPECT_NEAR(line.intercept, 448.0 / 160001.0, 1e-15);
  // With every x zero the slope has no effect on the fit, so the least-norm answer is slope 0 and
  // the mean y as intercept.
  line = FitFrameLine({0, 0}, {4, 6});
  EXPECT_EQ(line.slope, 0.0);
  EXPECT_DOUBLE_EQ(line.intercept, 5.0);
  EXPECT_THROW(FitFrameLine({1, kNaN, 2}, {1, 2, 3}), ValueError);
}

// The arguments are the matrix row by row, then the right-hand side. The first system has the
// numbers of the left crossing: 100 + 55 = 155 and 90 + 200 = 290.
TEST(LineMath, TwoByTwoSolveWithPivoting) {
  auto s = SolveTwoByTwo(1, -0.0, 0, -1, 55, -200);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 55);
  EXPECT_EQ(s->second, 200);
  s = SolveTwoByTwo(1e-3, 1, 1, 1, 1, 2);  // needs the row swap to stay accurate
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->first, 1.001001001, 1e-9);
  EXPECT_NEAR(s->second, 0.998998999, 1e-9);
  // A zero row and a zero column are both singular and must return no solution, which is what the
  // fallback for parallel or zero-length lines needs.
  EXPECT_FALSE(SolveTwoByTwo(1, -1, 0, 0, 1, 1));
  EXPECT_FALSE(SolveTwoByTwo(0, 1, 0, 2, 1, 1));
  // The input need not be sorted, and an even count averages the two middle values. A NaN makes
  // the whole median NaN instead of being skipped.
  EXPECT_EQ(Median({3, 1, 4, 2}), 2.5);
  EXPECT_TRUE(std::isnan(Median({1, kNaN, 3})));
}

}  // namespace
}  // namespace mivra

/*
 * Checks the candidate pool against hand-worked coordinates and against the exact order of its
 * tags. Inputs are mostly sparse lists from List32, and Tags turns the metadata into text so that
 * a whole pool's order can be compared at once. Families are isolated by the choice of input:
 * without misalignment entries, or with corner slots left empty, their candidates drop out and the
 * remaining indices are known. Adding, removing or reordering a family in BuildCandidatePool
 * therefore shifts the literal indices used here. Tests on the finished pool run ReclampPool as
 * well, since a raw pool keeps unmoved points where the input had them.
 */
#include "mivra/adjust/pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "mivra/adjust/corners.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

constexpr int64_t kW = 640, kH = 480;

// Slots not named stay (0, 0), which the pool treats as missing. A named slot must be below 32.
Keypoints List32(std::initializer_list<std::pair<int, Keypoint>> points) {
  Keypoints out(32, Keypoint(0, 0));
  for (const auto& [slot, p] : points) out[slot] = p;
  return out;
}

TemplateSnapshot StandardTemplate() {
  TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  snapshot.keypoints = StandardTemplateKeypoints();
  snapshot.image = cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(90));
  return snapshot;
}

std::vector<std::string> Tags(const CandidatePool& pool) {
  std::vector<std::string> out;
  for (const CandidateMetadata& m : pool.metadata) out.push_back(FormatCandidateMetadata(m));
  return out;
}

TEST(ClampCoordinates, TruncatesThenLimitsEachAxis) {
  struct Case {
    Keypoint in, out;
  };
  const double big = 1e300;
  // Truncation, not rounding: 12.9 gives 12 where rounding would give 13, and 479.99 gives the
  // last row, 479.
  const Case cases[] = {
      {{-7, 12}, {0, 12}},     {{645, 100}, {639, 100}}, {{-3, -8}, {0, 0}},
      {{12.9, -0.7}, {12, 0}}, {{-0.5, 3}, {0, 3}},      {{big, -big}, {639, 0}},
      {{1e30, 479.99}, {639, 479}},
  };
  for (const Case& c : cases) {
    const Keypoint got = ClampCoordinates(c.in.x, c.in.y, kW, kH);
    EXPECT_EQ(got, c.out) << c.in;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own test; x = -0.5 truncates to
    // -0.0 before it is normalised.
    EXPECT_FALSE(std::signbit(got.x));
  }
  // Both coordinates clamping to 0 make a missing point; (0, 0) stays missing.
  EXPECT_EQ(ClampPresentPoint({-3, -8}, kW, kH), Keypoint(0, 0));
  EXPECT_EQ(ClampPresentPoint({0, 0}, kW, kH), Keypoint(0, 0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  try {
    ClampCoordinates(5, nan, kW, kH);
    // Reached when the call does not throw, so a silent clamp fails the test.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
  }
  try {
    ClampCoordinates(inf, nan, kW, kH);  // x is converted first
    FAIL();
  } catch (const OverflowError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float infinity to integer");
  }
}

TEST(CandidatePool, ThreeOrFewerPresentPointsGiveTheClampedInputAlone) {
  // Three present points among five entries. The empty slots do not count toward the limit but
  // keep their places in the output.
  const Keypoints in = {{-7, 12}, {0, 0}, {645, 100}, {12.9, -0.7}, {0, 0}};
  const CandidatePool pool = BuildCandidatePool(in, kW, kH, {}, StandardTemplate());
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(Tags(pool)[0], "('original',)");
  EXPECT_EQ(pool.candidates[0], (Keypoints{{0, 12}, {0, 0}, {639, 100}, {12, 0}, {0, 0}}));
}

// The square (100, 100) .. (200, 200), centroid (150, 150), in the corner-free slots 1-4:
// each scaling and its exact halves going to the even neighbour.
TEST(CandidatePool, ScalingsAboutTheCentroid) {
  const Keypoints square = List32({{1, {100, 100}}, {2, {200, 100}}, {3, {200, 200}}, {4, {100, 200}}});
  const CandidatePool pool = BuildCandidatePool(square, kW, kH, {}, StandardTemplate());
  const std::vector<std::string> tags = Tags(pool);
  const std::vector<std::string> expected_tags = {"('original',)",     "('scale', 1.02)",
                                                  "('scale', 1.01)",   "('scale', 0.99)",
                                                  "('scale', 0.98)",   "('wide_line', 1.05)",
                                                  "('wide_line', 0.95)"};
  ASSERT_EQ(tags, expected_tags);
  // Slots 1 to 4 of each candidate. At 1.01 the edges 99.5 and 200.5 round to 100 and 200, and at
  // 0.99 so do 100.5 and 199.5; both candidates equal the input and still stay in the pool. At
  // 1.05, 97.5 goes to 98 and 202.5 to 202.
  const std::vector<Keypoints> expected = {
      {{100, 100}, {200, 100}, {200, 200}, {100, 200}}, {{99, 99}, {201, 99}, {201, 201}, {99, 201}},
      {{100, 100}, {200, 100}, {200, 200}, {100, 200}}, {{100, 100}, {200, 100}, {200, 200}, {100, 200}},
      {{101, 101}, {199, 101}, {199, 199}, {101, 199}}, {{98, 98}, {202, 98}, {202, 202}, {98, 202}},
      {{102, 102}, {198, 102}, {198, 198}, {102, 198}}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Keypoints(pool.candidates[i].begin() + 1, pool.candidates[i].begin() + 5), expected[i])
        << tags[i];
  }
}

TEST(CandidatePool, ExpansionCanTurnAPresentPointMissing) {
  const Keypoints in = List32({{1, {5, 5}}, {2, {635, 5}}, {3, {635, 475}}, {4, {5, 475}}});
  const CandidatePool pool = ReclampPool(BuildCandidatePool(in, kW, kH, {}, StandardTemplate()), kW, kH);
  // With no misalignment entries, index 1 is the first scaling; this check guards the literal
  // index used below.
  ASSERT_EQ(FormatCandidateMetadata(pool.metadata[1]), "('scale', 1.02)");
  EXPECT_EQ(pool.candidates[1][1], Keypoint(0, 0));  // (-1.3, 0.3) -> (-1, 0) -> (0, 0)
  // From the centre (320, 240), 635 goes to 641.3 and 475 to 479.7; rounded to 641 and 480, they
  // are clamped to the last column and row.
  EXPECT_EQ(pool.candidates[1][3], Keypoint(639, 479));
}

TEST(CandidatePool, CornerNudgesAndShrinks) {
  // Corners in order: top-left, top-right, bottom-right, bottom-left; two more points.
  const Keypoints in = List32({{0, {100, 100}}, {24, {500, 120}}, {29, {560, 400}}, {5, {60, 380}},
                               {8, {300, 250}}, {22, {450, 200}}});
  const CandidatePool pool = BuildCandidatePool(in, kW, kH, {}, StandardTemplate());
  const std::vector<std::string> tags = Tags(pool);
  // The set passes the corner check: no repair candidate.
  const std::vector<std::string> expected_tags = {
      "('original',)", "('scale', 1.02)", "('scale', 1.01)", "('scale', 0.99)", "('scale', 0.98)",
      "('twisted', 'corner', 0, -3, -3)", "('twisted', 'corner', 0, -3, 3)",
      "('twisted', 'corner', 0, 3, -3)", "('twisted', 'corner', 0, 3, 3)",
      "('twisted', 'corner', 24, -3, -3)", "('twisted', 'corner', 24, -3, 3)",
      "('twisted', 'corner', 24, 3, -3)", "('twisted', 'corner', 24, 3, 3)",
      "('wide_line', 1.05)", "('wide_line', 0.95)", "('ground_coverage', 'corner', 0.9)",
      "('ground_coverage', 'corner', 0.8)"};
  ASSERT_EQ(tags, expected_tags);
  // Index 5 follows the input and four scalings, and 12 is the last of the eight nudges: (500 + 3,
  // 120 + 3).
  EXPECT_EQ(pool.candidates[5][0], Keypoint(97, 97));
  EXPECT_EQ(pool.candidates[12][24], Keypoint(503, 123));
  for (size_t i = 5; i <= 12; ++i) {
    size_t moved = 0;
    // The input points are whole and inside the frame, so clamping adds no differences and the
    // count is exactly the nudged corner.
    for (size_t s = 0; s < 32; ++s) moved += pool.candidates[i][s] != in[s];
    EXPECT_EQ(moved, 1u) << tags[i];
  }
  // Corner centre (305, 250); every x an exact half for 0.9.
  const std::vector<Keypoint> shrink_09 = {{120, 115}, {480, 133}, {534, 385}, {84, 367}};
  // For 0.8: 305 + (100 - 305) x 0.8 = 141 and 250 + (100 - 250) x 0.8 = 130. For 0.9 the same x
  // is 120.5, which goes to the even 120.
  const std::vector<Keypoint> shrink_08 = {{141, 130}, {461, 146}, {509, 370}, {109, 354}};
  // Same order as the two tables: top-left, top-right, bottom-right, bottom-left.
  const int corner_slots[] = {0, 24, 29, 5};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pool.candidates[15][corner_slots[k]], shrink_09[k]) << k;
    EXPECT_EQ(pool.candidates[16][corner_slots[k]], shrink_08[k]) << k;
  }
  EXPECT_EQ(pool.candidates[15][8], Keypoint(300, 250));  // only the corners move

  // A nudge outward at the border is clamped.
  Keypoints at_border = in;
  at_border[0] = Keypoint(1, 300);
  const CandidatePool border_pool = BuildCandidatePool(at_border, kW, kH, {}, StandardTemplate());
  size_t first_nudge = 0;
  // Searches by shape, since moving the corner may or may not add a repair candidate and shift the
  // indices. Nudge metadata has five members, the repair's has two.
  while (border_pool.metadata[first_nudge].tag() != "twisted" ||
         border_pool.metadata[first_nudge].members.size() != 5) {
    ++first_nudge;
  }
  // The first offset is (-3, -3): x = 1 - 3 = -2 is clamped to 0, and y is 297.
  EXPECT_EQ(border_pool.candidates[first_nudge][0], Keypoint(0, 297));
}

TEST(CandidatePool, ACornerOnABorderIsNoCorner) {
  // Slot 0 has x = 0 with a non-zero y: present for the scalings but not a corner. That leaves
  // three corners, too few for nudges or shrinks.
  const Keypoints in = List32({{0, {0, 200}}, {24, {500, 120}}, {29, {560, 400}}, {5, {60, 380}},
                               {8, {300, 250}}});
  const CandidatePool pool = BuildCandidatePool(in, kW, kH, {}, StandardTemplate());
  for (const CandidateMetadata& m : pool.metadata) {
    // With no misalignment entries, five members can only mean a corner nudge.
    EXPECT_TRUE(m.tag() != "ground_coverage" && m.members.size() != 5) << FormatCandidateMetadata(m);
  }
  // It is still a present point: the scalings move it.
  EXPECT_EQ(pool.candidates[1][0].y, std::round(250 + (200 - 250) * 1.02));
}

TEST(CandidatePool, ShortListHasNoCornerFamilies) {
  Keypoints in(29, Keypoint(0, 0));  // no slot 29
  in[0] = {100, 100};
  in[24] = {500, 120};
  in[5] = {60, 380};
  in[8] = {300, 250};
  const CandidatePool pool = BuildCandidatePool(in, kW, kH, {}, StandardTemplate());
  // The input, four scalings and two wide scalings; three corners give neither nudges nor shrinks.
  EXPECT_EQ(pool.size(), 7u);
}

MisalignmentEntry Entry(int slot, double dx, double dy, double magnitude, int64_t count) {
  return MisalignmentEntry{slot, dx, dy, magnitude, count};
}

TEST(CandidatePool, MisalignmentMoves) {
  // These six present points get past the limit of three, so the moves are made.
  Keypoints in = List32({{1, {300, 300}}, {2, {400, 300}}, {3, {400, 400}}, {7, {100, 100}},
                         {9, {3, 50}}, {10, {0, 50}}});
  struct Case {
    MisalignmentEntry entry;
    std::vector<Keypoint> moved;
    std::vector<std::string> tags;
  };
  // The first case worked: 50 x 0.15 = 7.5 gives step 7, then 10.5 goes to 10, then 14. Along
  // (0.6, 0.8) that is (4.2, 5.6), (6, 8) and (8.4, 11.2), rounded to (4, 6), (6, 8) and (8, 11).
  const Case cases[] = {
      {Entry(7, 0.6, 0.8, 50.0, 1),
       {{104, 106}, {106, 108}, {108, 111}},
       {"('misalign', 7, 4, 6, 7)", "('misalign', 7, 6, 8, 10)", "('misalign', 7, 8, 11, 14)"}},
      {Entry(7, -0.6, -0.8, 50.0, 1),
       {{96, 94}, {94, 92}, {92, 89}},
       {"('misalign', 7, -4, -6, 7)", "('misalign', 7, -6, -8, 10)", "('misalign', 7, -8, -11, 14)"}},
      // optimal step 3 (20 * 0.15): steps 3, 4 (4.5 to even), 6
      {Entry(7, 1.0, 0.0, 20.0, 1),
       {{103, 100}, {104, 100}, {106, 100}},
       {"('misalign', 7, 3, 0, 3)", "('misalign', 7, 4, 0, 4)", "('misalign', 7, 6, 0, 6)"}},
      // clamped at the border; the offsets are kept, equal candidates both stay
      {Entry(9, -1.0, 0.0, 5.0, 1),
       {{1, 50}, {0, 50}, {0, 50}},
       {"('misalign', 9, -2, 0, 2)", "('misalign', 9, -3, 0, 3)", "('misalign', 9, -4, 0, 4)"}},
      {Entry(10, -1.0, 0.0, 5.0, 1),
       {{0, 50}, {0, 50}, {0, 50}},
       {"('misalign', 10, -2, 0, 2)", "('misalign', 10, -3, 0, 3)", "('misalign', 10, -4, 0, 4)"}},
      // magnitude 70 and more caps the step at 10
      {Entry(1, 0.0, 1.0, 79.0, 3),
       {{300, 310}, {300, 315}, {300, 320}},
       {"('misalign', 1, 0, 10, 10)", "('misalign', 1, 0, 15, 15)", "('misalign', 1, 0, 20, 20)"}},
  };
  for (const Case& c : cases) {
    in[11] = Keypoint(-50, 900);  // outside the frame: left as is until the re-clamping
    // A single entry per pool puts its three candidates at indices 1 to 3.
    const CandidatePool pool = BuildCandidatePool(in, kW, kH, {c.entry}, StandardTemplate());
    const std::vector<std::string> tags = Tags(pool);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(tags[1 + k], c.tags[k]);
      const Keypoints& candidate = pool.candidates[1 + k];
      EXPECT_EQ(candidate[c.entry.slot], c.moved[k]) << c.tags[k];
      for (size_t s = 0; s < 32; ++s) {
        if (s != static_cast<size_t>(c.entry.slot)) {
          EXPECT_EQ(candidate[s], in[s]) << s;
        }
      }
    }
    // A fourth move, or a missing one, would show here.
    EXPECT_EQ(tags[4], "('scale', 1.02)");
  }
}

TEST(CandidatePool, EightHighestPrioritiesTiesBySlot) {
  Keypoints in(32, Keypoint(0, 0));
  MisalignmentInfo info;
  // For slots 1 to 10, each with count 1; the values are out of order so that list order alone
  // cannot pass.
  const double priorities[] = {10, 90, 5, 80, 70, 60, 50, 40, 30, 20};
  for (int slot = 0; slot < 10; ++slot) {
    in[slot + 1] = Keypoint(50 + 40 * slot, 200);
    info.push_back(Entry(slot + 1, 1.0, 0.0, priorities[slot], 1));
  }
  // Priority 40 as 20 x 2 at slot 11: equal to slot 8's 40, after it.
  in[11] = Keypoint(500, 300);
  info.push_back(Entry(11, 1.0, 0.0, 20.0, 2));
  const CandidatePool pool = BuildCandidatePool(in, kW, kH, info, StandardTemplate());
  std::vector<int64_t> moved_slots;
  // Three candidates in a row share a slot, so one in three is read. The first member after the
  // tag is the slot.
  for (size_t i = 1; i < pool.size() && pool.metadata[i].tag() == "misalign"; i += 3) {
    moved_slots.push_back(std::get<int64_t>(pool.metadata[i].members[1]));
  }
  // Priorities 90, 80, 70, 60, 50, 40, 40, 30; those of 20, 10 and 5 (slots 10, 1 and 3) are cut.
  EXPECT_EQ(moved_slots, (std::vector<int64_t>{2, 4, 5, 6, 7, 8, 11, 9}));
}

// Every family at its most: 1 + 24 + 4 + 1 + 8 + 2 + 2 candidates, in order.
TEST(CandidatePool, FullPoolOf42InOrder) {
  // Swapped top labels: the corner repair relabels them. The other points lie where the
  // homography of the relabelled corners puts them.
  const TemplateSnapshot tmpl = StandardTemplate();
  const std::vector<cv::Point2f> template_corners = {{5, 5}, {1045, 5}, {1045, 675}, {5, 675}};
  const std::vector<cv::Point2f> frame_corners = {{100, 120}, {900, 100}, {950, 600}, {80, 620}};
  const cv::Mat h = cv::getPerspectiveTransform(template_corners, frame_corners);
  Keypoints in = List32({{0, {900, 100}}, {24, {100, 120}}, {29, {950, 600}}, {5, {80, 620}}});
  MisalignmentInfo info;
  // Nine entries, one more than the eight that are kept, with priorities 38 to 46.
  for (int slot = 8; slot < 17; ++slot) {
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(std::vector<cv::Point2d>{tmpl.keypoints[slot]}, mapped, h);
    in[slot] = Keypoint(std::round(mapped[0].x), std::round(mapped[0].y));
    info.push_back(Entry(slot, 0.0, -1.0, 30.0 + slot, 1));
  }
  const CandidatePool pool =
      ReclampPool(BuildCandidatePool(in, 1280, 720, info, StandardTemplate()), 1280, 720);
  ASSERT_EQ(pool.size(), 42u);
  const std::vector<std::string> tags = Tags(pool);
  std::vector<std::string> expected = {"('original',)"};
  for (int slot = 16; slot > 8; --slot) {  // priorities 46 .. 39: slot 8 drops out
    const int step = static_cast<int>((30.0 + slot) * 0.15);
    // nearbyint rounds halves to even in the default mode, as the pool does: step 5 gives 5, 8 and
    // 10, step 6 gives 6, 9 and 12.
    const int steps[] = {step, static_cast<int>(std::nearbyint(step * 1.5)), 2 * step};
    for (int s : steps) {
      expected.push_back("('misalign', " + std::to_string(slot) + ", 0, " + std::to_string(-s) +
                         ", " + std::to_string(s) + ")");
    }
  }
  for (const char* t : {"('scale', 1.02)", "('scale', 1.01)", "('scale', 0.99)", "('scale', 0.98)",
                        "('twisted', 'validation_fix')", "('twisted', 'corner', 0, -3, -3)",
                        "('twisted', 'corner', 0, -3, 3)", "('twisted', 'corner', 0, 3, -3)",
                        "('twisted', 'corner', 0, 3, 3)", "('twisted', 'corner', 24, -3, -3)",
                        "('twisted', 'corner', 24, -3, 3)", "('twisted', 'corner', 24, 3, -3)",
                        "('twisted', 'corner', 24, 3, 3)", "('wide_line', 1.05)",
                        "('wide_line', 0.95)", "('ground_coverage', 'corner', 0.9)",
                        "('ground_coverage', 'corner', 0.8)"}) {
    expected.push_back(t);
  }
  EXPECT_EQ(tags, expected);
  // The input, 24 moves and 4 scalings come before it. The coordinates at slots 0 and 24 have
  // changed places; the lower corners are as given.
  const Keypoints& fix = pool.candidates[29];
  EXPECT_EQ(fix[0], Keypoint(100, 120));
  EXPECT_EQ(fix[24], Keypoint(900, 100));
  EXPECT_EQ(fix[29], Keypoint(950, 600));
  EXPECT_EQ(fix[5], Keypoint(80, 620));
  // Index 1 belongs to the highest priority: 46 x 0.15 = 6.9 is cut to 6.
  EXPECT_EQ(pool.candidates[1][16], in[16] + Keypoint(0, -6));  // slot 16: step 6 upward
}

// The whole re-clamped pool of one frame: per candidate, its metadata and the entries that
// differ from the input (slot 3 lies outside the frame and is clamped in every candidate).
TEST(CandidatePool, WholePoolAgainstATable) {
  const Keypoints in = List32({{0, {100, 100}}, {24, {500, 120}}, {29, {560, 400}}, {5, {60, 380}},
                               {8, {300, 250}}, {22, {450, 200}}, {3, {-10, 200}}});
  // Priorities 60 and 50, so slot 8 comes first though its magnitude is smaller.
  const MisalignmentInfo info = {Entry(8, 1.0, 0.0, 30.0, 2), Entry(22, 0.0, -1.0, 50.0, 1)};
  struct Row {
    const char* metadata;
    std::vector<std::pair<int, Keypoint>> changed;
  };
  // The centroid counts slot 3 at its raw x of -10: x = 1960 / 7 = 280, y = 1650 / 7, about
  // 235.71. Clamping the input first would give another centre and other rows. At 0.95 slot 3
  // lands at 280 - 290 x 0.95 = 4.5, rounded to 4, inside the frame. Slot 8 is so near the centre
  // that 1.02 moves its x by 0.4, which rounding undoes, so the narrow scalings do not list it.
  const std::vector<Row> table = {
      {"('original',)", {{3, {0, 200}}}},
      {"('misalign', 8, 4, 0, 4)", {{3, {0, 200}}, {8, {304, 250}}}},
      {"('misalign', 8, 6, 0, 6)", {{3, {0, 200}}, {8, {306, 250}}}},
      {"('misalign', 8, 8, 0, 8)", {{3, {0, 200}}, {8, {308, 250}}}},
      {"('misalign', 22, 0, -7, 7)", {{3, {0, 200}}, {22, {450, 193}}}},
      {"('misalign', 22, 0, -10, 10)", {{3, {0, 200}}, {22, {450, 190}}}},
      {"('misalign', 22, 0, -14, 14)", {{3, {0, 200}}, {22, {450, 186}}}},
      {"('scale', 1.02)", {{0, {96, 97}}, {3, {0, 199}}, {5, {56, 383}}, {22, {453, 199}},
                           {24, {504, 118}}, {29, {566, 403}}}},
      {"('scale', 1.01)", {{0, {98, 99}}, {3, {0, 200}}, {5, {58, 381}}, {22, {452, 200}},
                           {24, {502, 119}}, {29, {563, 402}}}},
      {"('scale', 0.99)", {{0, {102, 101}}, {3, {0, 200}}, {5, {62, 379}}, {22, {448, 200}},
                           {24, {498, 121}}, {29, {557, 398}}}},
      {"('scale', 0.98)", {{0, {104, 103}}, {3, {0, 201}}, {5, {64, 377}}, {22, {447, 201}},
                           {24, {496, 122}}, {29, {554, 397}}}},
      {"('twisted', 'corner', 0, -3, -3)", {{0, {97, 97}}, {3, {0, 200}}}},
      {"('twisted', 'corner', 0, -3, 3)", {{0, {97, 103}}, {3, {0, 200}}}},
      {"('twisted', 'corner', 0, 3, -3)", {{0, {103, 97}}, {3, {0, 200}}}},
      {"('twisted', 'corner', 0, 3, 3)", {{0, {103, 103}}, {3, {0, 200}}}},
      {"('twisted', 'corner', 24, -3, -3)", {{3, {0, 200}}, {24, {497, 117}}}},
      {"('twisted', 'corner', 24, -3, 3)", {{3, {0, 200}}, {24, {497, 123}}}},
      {"('twisted', 'corner', 24, 3, -3)", {{3, {0, 200}}, {24, {503, 117}}}},
      {"('twisted', 'corner', 24, 3, 3)", {{3, {0, 200}}, {24, {503, 123}}}},
      {"('wide_line', 1.05)", {{0, {91, 93}}, {3, {0, 198}}, {5, {49, 387}}, {8, {301, 251}},
                               {22, {458, 198}}, {24, {511, 114}}, {29, {574, 408}}}},
      {"('wide_line', 0.95)", {{0, {109, 107}}, {3, {4, 202}}, {5, {71, 373}}, {8, {299, 249}},
                               {22, {442, 202}}, {24, {489, 126}}, {29, {546, 392}}}},
      {"('ground_coverage', 'corner', 0.9)",
       {{0, {120, 115}}, {3, {0, 200}}, {5, {84, 367}}, {24, {480, 133}}, {29, {534, 385}}}},
      {"('ground_coverage', 'corner', 0.8)",
       {{0, {141, 130}}, {3, {0, 200}}, {5, {109, 354}}, {24, {461, 146}}, {29, {509, 370}}}},
  };
  const CandidatePool pool =
      ReclampPool(BuildCandidatePool(in, kW, kH, info, StandardTemplate()), kW, kH);
  ASSERT_EQ(pool.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(FormatCandidateMetadata(pool.metadata[i]), table[i].metadata);
    // Starts from the raw input, so a row must also list slot 3, which differs from the input in
    // each candidate.
    Keypoints expected = in;
    for (const auto& [slot, p] : table[i].changed) expected[slot] = p;
    EXPECT_EQ(pool.candidates[i], expected) << table[i].metadata;
  }
}

TEST(CandidatePool, ReclampingMovesEveryPresentPointIntoTheFrame) {
  // Points past the left, right and bottom edges, one inside, and one whose coordinates are both
  // negative.
  const Keypoints in = List32({{1, {-20, 100}}, {2, {700, 100}}, {3, {300, 500}}, {4, {200, 200}},
                               {6, {-3, -8}}});
  const CandidatePool raw = BuildCandidatePool(in, kW, kH, {}, StandardTemplate());
  const CandidatePool pool = ReclampPool(raw, kW, kH);
  ASSERT_EQ(pool.size(), raw.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(pool.metadata[i], raw.metadata[i]);
    for (const Keypoint& p : pool.candidates[i]) {
      // Holds for missing points too, as (0, 0) lies in the frame.
      EXPECT_TRUE(p.x >= 0 && p.x < kW && p.y >= 0 && p.y < kH && p.x == std::trunc(p.x));
    }
  }
  EXPECT_EQ(pool.candidates[0][6], Keypoint(0, 0));  // (-3, -8): both clamp to 0
}

TEST(CandidatePool, NaNPresentPointRaisesTheHostsError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two points are below the limit for the families; the error comes from clamping the input,
  // which runs before the count.
  const Keypoints in = List32({{1, {nan, 100}}, {2, {700, 100}}});
  EXPECT_THROW(BuildCandidatePool(in, kW, kH, {}, StandardTemplate()), ValueError);
}

TEST(CandidateMetadata, TupleNotation) {
  // A tuple of one member keeps its trailing comma.
  EXPECT_EQ(FormatCandidateMetadata({std::string("original")}), "('original',)");
  EXPECT_EQ(FormatCandidateMetadata({std::string("scale"), 0.99}), "('scale', 0.99)");
  EXPECT_EQ(FormatCandidateMetadata({std::string("twisted"), std::string("corner"), int64_t{24},
                                     int64_t{-3}, int64_t{3}}),
            "('twisted', 'corner', 24, -3, 3)");
  EXPECT_EQ(FormatCandidateMetadata({std::string("ground_coverage"), std::string("corner"), 0.8}),
            "('ground_coverage', 'corner', 0.8)");
}

}  // namespace
}  // namespace mivra

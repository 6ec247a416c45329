/*
 * Checks the placement against worked pixel values for the four directions at two frame sizes,
 * then its failures: a zero template span, a source list that is too short and a result list that
 * is too short. Result lists start filled with (0, 0), so a slot still holding that value counts
 * as unwritten.
 */
#include "mivra/sparse/placement.h"

#include <gtest/gtest.h>

#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"

namespace mivra {
namespace {

SourceKeypoints StandardTemplate() { return SourceKeypoints::FromTable(TemplateKeypoints()); }

// Placement reads just the start and direction, so the 0.5 and the midpoint only fill the other
// fields.
DenseStack Stack(BandDirection d, int64_t start, int64_t end) {
  return DenseStack{0.5, (start + end) / 2, start, end, d};
}

TEST(PlaceSparseKeypoints, WorkedTable1280x720) {
  // For top to bottom, 1279 / 518 * 361 is about 891.3, cut to 891, and the line lies at y = 720 -
  // 101 = 619.
  struct Case {
    BandDirection direction;
    int64_t start;
    PixelPoint slot13, slot24, slot17, slot25;
  } cases[] = {
      {BandDirection::kBottomToTop, 300, {1279, 298}, {0, 300}, {387, 101}, {0, 101}},
      {BandDirection::kTopToBottom, 300, {0, 302}, {1279, 300}, {891, 619}, {1279, 619}},
      {BandDirection::kRightToLeft, 500, {498, 0}, {500, 719}, {101, 501}, {101, 719}},
      {BandDirection::kLeftToRight, 500, {502, 719}, {500, 0}, {1179, 217}, {1179, 0}},
  };
  for (const auto& c : cases) {
    // The band's end and centre play no part.
    for (int64_t end : {c.start + 7, c.start - 40}) {
      std::vector<PixelPoint> scaled(32, PixelPoint(0, 0));
      PlaceSparseKeypoints(Stack(c.direction, c.start, end), StandardTemplate(), 1280, 720,
                           &scaled);
      const char* what = BandDirectionName(c.direction);
      EXPECT_EQ(scaled[13], c.slot13) << what;
      EXPECT_EQ(scaled[24], c.slot24) << what;
      EXPECT_EQ(scaled[17], c.slot17) << what;
      EXPECT_EQ(scaled[25], c.slot25) << what;
      // None of the expected pixels is (0, 0), so a count of 4 shows that no other slot was
      // touched.
      int placed = 0;
      for (const auto& p : scaled) placed += p != PixelPoint(0, 0);
      EXPECT_EQ(placed, 4) << what;
    }
  }
}

// Keypoint 18 sits at 157/518 or 361/518 of the frame extent minus one, truncated.
TEST(PlaceSparseKeypoints, Keypoint18Fractions1920x1080) {
  // The other coordinate is 101 or the frame side less 101: 1080 - 101 = 979 and 1920 - 101 =
  // 1819.
  struct Case {
    BandDirection direction;
    PixelPoint kp18;
  } cases[] = {
      {BandDirection::kBottomToTop, {581, 101}},   // 1919 * 157 / 518
      {BandDirection::kTopToBottom, {1337, 979}},  // 1919 * 361 / 518
      {BandDirection::kRightToLeft, {101, 751}},   // 1079 * 361 / 518
      {BandDirection::kLeftToRight, {1819, 327}},  // 1079 * 157 / 518
  };
  for (const auto& c : cases) {
    std::vector<PixelPoint> scaled(32, PixelPoint(0, 0));
    PlaceSparseKeypoints(Stack(c.direction, 400, 420), StandardTemplate(), 1920, 1080, &scaled);
    EXPECT_EQ(scaled[17], c.kp18) << BandDirectionName(c.direction);
  }
}

TEST(PlaceSparseKeypoints, ZeroSpanFailsBeforeAnyWrite) {
  // Both kinds of x are tried because the message depends on whether the zero divisor came from
  // integers.
  for (bool ints : {true, false}) {
    std::vector<TemplatePoint> points(32, TemplatePoint{5, 5, ints});
    std::vector<PixelPoint> scaled(32, PixelPoint(0, 0));
    try {
      PlaceSparseKeypoints(Stack(BandDirection::kTopToBottom, 300, 290), SourceKeypoints(points),
                           1280, 720, &scaled);
      FAIL() << "x24 == x13 accepted";
    } catch (const ZeroDivisionError& e) {
      EXPECT_STREQ(e.what(), ints ? "division by zero" : "float division by zero");
    }
    EXPECT_EQ(scaled, std::vector<PixelPoint>(32, PixelPoint(0, 0)));
  }
}

TEST(PlaceSparseKeypoints, ShortListsFailAtTheirSlot) {
  // A source without slot 24 fails before anything is written.
  std::vector<TemplatePoint> short_source(24, TemplatePoint{5, 5, true});
  std::vector<PixelPoint> scaled(32, PixelPoint(0, 0));
  // With 24 entries the last slot is 23, so slots 13 and 17 can be read and the read of slot 24
  // throws.
  EXPECT_THROW(PlaceSparseKeypoints(Stack(BandDirection::kBottomToTop, 300, 310),
                                    SourceKeypoints(short_source), 1280, 720, &scaled),
               IndexError);
  EXPECT_EQ(scaled, std::vector<PixelPoint>(32, PixelPoint(0, 0)));
  // A result without slot 25 fails at the last write, after slots 13, 24 and 17.
  std::vector<PixelPoint> result(25, PixelPoint(0, 0));
  // Caught by hand, not with EXPECT_THROW, so that the message can be compared too.
  try {
    PlaceSparseKeypoints(Stack(BandDirection::kBottomToTop, 300, 310), StandardTemplate(), 1280,
                         720, &result);
    FAIL() << "short result accepted";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "list assignment index out of range");
  }
  // The three finished writes are not undone by the failure: 298 is 300 - 2, and 387 is the
  // truncated 387.65.
  EXPECT_EQ(result[13], PixelPoint(1279, 298));
  EXPECT_EQ(result[24], PixelPoint(0, 300));
  EXPECT_EQ(result[17], PixelPoint(387, 101));
}

}  // namespace
}  // namespace mivra

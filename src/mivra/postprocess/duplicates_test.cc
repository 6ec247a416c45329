/*
 * Checks duplicate removal and its nearby check against the real template table, with hand-placed
 * detections. Table cases compare the blanked slots, the untouched points and the exact printed
 * lines; separate tests cover list length, refusals and index errors. Slots are 0-based in the
 * data, while the printed lines number keypoints from 1, so slot 13 appears as keypoint 14.
 */
#include "mivra/postprocess/duplicates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/testing/captured_lines.h"

namespace mivra {
namespace {

Keypoints Template() {
  Keypoints t;
  for (const cv::Point& p : TemplateKeypoints()) t.emplace_back(p.x, p.y);
  return t;
}

// Builds a frame's list from the few slots a case names and fills the others with (0, 0), which
// removal reads as absent. A key at or beyond `length` is ignored.
DetectedKeypoints Entries(const std::map<int, Keypoint>& at, size_t length = 32) {
  DetectedKeypoints e;
  for (size_t i = 0; i < length; ++i) {
    auto it = at.find(static_cast<int>(i));
    e.push_back(TupleEntry(it == at.end() ? Keypoint(0, 0) : it->second));
  }
  return e;
}

// `removed` holds 0-based slots in ascending order. Leaving `lines` empty while `removed` is not
// means that the text goes unchecked and just the number of lines is compared.
struct RemovalCase {
  const char* name;
  std::map<int, Keypoint> detections;
  std::vector<int> removed;
  std::vector<std::string> lines;
};

TEST(RemoveDuplicateDetections, Cases) {
  // The keypoint 7 case shows why the partner limit is strict. The scale is 10 / 576.6, so
  // keypoint 3 has error 0 against keypoint 14, its one partner. Keypoint 14 averages that 0 with
  // about 53.2 against keypoint 7, giving 26.613. Were keypoint 7 a partner of keypoint 3 too, 50
  // units would predict 0.87 pixels against 500 detected, an error near 576, and keypoint 3 would
  // lose instead.
  const std::vector<RemovalCase> cases = {
      {"keypoints 1 and 14 ten pixels apart: equal values remove the later one",
       {{0, {100, 100}}, {13, {110, 100}}},
       {13},
       {"Removing duplicate detection: keypoint 14 at (110, 100) conflicts with keypoint 1 at "
        "(100, 100) (detected distance: 10.0, template distance: 522.0). Keeping keypoint 1 "
        "(score: 0.000 vs 0.000)."}},
      {"29 pixels apart is a conflict", {{0, {100, 100}}, {13, {129, 100}}}, {13}, {}},
      {"30 pixels apart is none", {{0, {100, 100}}, {13, {130, 100}}}, {}, {}},
      {"template points 50 units apart are no conflict and no score partners",
       {{2, {100, 100}}, {6, {101, 100}}}, {}, {}},
      // Keypoint 7 (50 units from keypoint 3) would make keypoint 3's score non-zero.
      {"keypoint 7 stays out of keypoint 3's score",
       {{2, {100, 100}}, {13, {110, 100}}, {6, {100, 600}}},
       {13},
       {"Removing duplicate detection: keypoint 14 at (110, 100) conflicts with keypoint 3 at "
        "(100, 100) (detected distance: 10.0, template distance: 576.6). Keeping keypoint 3 "
        "(score: 0.000 vs 26.613)."}},
      {"a side without a nearby value competes with its score plus 1.0",
       {{9, {165, 140}}, {10, {165, 270}}, {13, {170, 140}}},
       {9},
       {"Removing duplicate detection: keypoint 10 at (165, 140) conflicts with keypoint 14 at "
        "(170, 140) (detected distance: 5.0, template distance: 386.4). Keeping keypoint 14 "
        "(score: 1.478 vs 2.448)."}},
      {"all on one pixel: no scale factor, every score 1.0; 25 removed twice, reported once",
       {{0, {100, 100}}, {13, {100, 100}}, {24, {100, 100}}},
       {13, 24},
       {"Removing duplicate detection: keypoint 14 at (100, 100) conflicts with keypoint 1 at "
        "(100, 100) (detected distance: 0.0, template distance: 522.0). Keeping keypoint 1 "
        "(score: 1.000 vs 1.000).",
        "Removing duplicate detection: keypoint 25 at (100, 100) conflicts with keypoint 1 at "
        "(100, 100) (detected distance: 0.0, template distance: 1040.0). Keeping keypoint 1 "
        "(score: 1.000 vs 1.000)."}},
      {"a record whose kept side was blanked before is carried out",
       {{17, {111, 98}}, {13, {119, 100}}, {5, {111, 121}}, {16, {107, 106}}},
       {5, 16, 17},
       {"Removing duplicate detection: keypoint 6 at (111, 121) conflicts with keypoint 14 at "
        "(119, 100) (detected distance: 22.5, template distance: 849.3). Keeping keypoint 14 "
        "(score: 0.109 vs 0.174).",
        "Removing duplicate detection: keypoint 17 at (107, 106) conflicts with keypoint 6 at "
        "(0, 0) (detected distance: 150.6, template distance: 522.0). Keeping keypoint 6 "
        "(score: 0.174 vs 0.271).",
        "Removing duplicate detection: keypoint 18 at (111, 98) conflicts with keypoint 14 at "
        "(119, 100) (detected distance: 8.2, template distance: 385.4). Keeping keypoint 14 "
        "(score: 0.109 vs 0.139)."}},
      {"entries with a zero or negative coordinate take part in nothing",
       {{0, {0, 100}}, {13, {-3, 100}}, {24, {5, 100}}}, {}, {}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the call, and is made anew for each case so that lines do not carry over.
    CapturedLines out;
    const DetectedKeypoints entries = Entries(c.detections);
    const DuplicateRemoval r = RemoveDuplicateDetections(entries, Template());
    ASSERT_EQ(r.keypoints.size(), 32u);
    // Slots are reported in the order they were blanked, which follows the conflicts; sorting
    // makes the comparison independent of it.
    std::vector<int> removed = r.removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    for (int p = 0; p < 32; ++p) {
      const bool gone = std::count(removed.begin(), removed.end(), p) > 0;
      // Covers the kept points as well: they must come back with exactly the coordinates that went
      // in.
      EXPECT_EQ(r.keypoints[p], gone ? Keypoint(0, 0) : entries[p].point) << p;
    }
    // Compares the text where a case gives it, and also where nothing is removed, when no line may
    // appear.
    if (!c.lines.empty() || c.removed.empty()) { EXPECT_EQ(out.lines(), c.lines); }
    // One line per blanked slot, also when several conflicts name the same slot, as for keypoint
    // 25 in the one-pixel case.
    EXPECT_EQ(out.lines().size(), c.removed.size());
  }
}

TEST(RemoveDuplicateDetections, NormalisesToThirtyTwoEntries) {
  CapturedLines out;
  // 20 entries without a conflict: the 20, then (0, 0) up to 32.
  std::map<int, Keypoint> twenty;
  // Shifting the template by 10 in both directions leaves all mutual distances as they are, so the
  // scale is 1 and no far pair comes close. It also lifts a coordinate of 0, which would read as
  // absent.
  for (int i = 0; i < 20; ++i) twenty[i] = Keypoint(TemplateKeypoints()[i].x + 10, TemplateKeypoints()[i].y + 10);
  DuplicateRemoval r = RemoveDuplicateDetections(Entries(twenty, 20), Template());
  ASSERT_EQ(r.keypoints.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.keypoints[i], i < 20 ? twenty[i] : Keypoint(0, 0));
  // 40 entries: the points beyond 32 are dropped, and would have conflicted if read.
  std::map<int, Keypoint> forty = {{0, {100, 100}}, {35, {101, 100}}};
  // Slot 35 lies one pixel from slot 0, but the list is cut before positions are examined. One
  // present point remains, and removal returns early.
  r = RemoveDuplicateDetections(Entries(forty, 40), Template());
  ASSERT_EQ(r.keypoints.size(), 32u);
  EXPECT_TRUE(r.removed.empty());
  // Empty: 32 missing points, nothing printed.
  r = RemoveDuplicateDetections({}, Template());
  // The shortest input: no present point at all, yet the result still has its full length.
  EXPECT_EQ(r.keypoints, Keypoints(32, Keypoint(0, 0)));
  EXPECT_TRUE(out.lines().empty());
}

TEST(RemoveDuplicateDetections, Refusals) {
  CapturedLines out;
  // A side of a conflict that is not a tuple: the nearby check's TypeError, nothing printed.
  DetectedKeypoints entries = Entries({{0, {100, 100}}, {13, {110, 100}}});
  // Slots 0 and 13 are 10 pixels apart and so conflict. The check runs on slot 0 first, which
  // passes, then throws on slot 13.
  entries[13].is_tuple = false;
  entries[13].type_name = "list";
  try {
    RemoveDuplicateDetections(entries, Template());
    // Reached when nothing was thrown, so a silent acceptance fails the test.
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Argument 'kp' has incorrect type (expected tuple, got list)");
  }
  // A template table too short for a valid position.
  Keypoints short_template = Template();
  // Ten points leave slot 13 without a template point. The entry is still marked as a list, so
  // this also shows that the table's length is tested before any conflict reaches the tuple check.
  short_template.resize(10);
  EXPECT_THROW(RemoveDuplicateDetections(entries, short_template), IndexError);
  // One check for both refusals: each must throw before the first removal line.
  EXPECT_TRUE(out.lines().empty());
}

// `valid` lists the slots taken as present, and may include `kp_idx` itself. An `expected` of
// std::nullopt means that no neighbour could be compared.
struct NearbyCase {
  const char* name;
  int64_t kp_idx;
  std::vector<int64_t> valid;
  std::optional<double> scale;
  std::optional<double> expected;
};

TEST(ValidateWithNearbyKeypoints, Cases) {
  const Keypoints tk = Template();
  // Detections at twice the template distances from keypoint 11 (slot 10) and 19 (slot 18).
  Keypoints result(32, Keypoint(0, 0));
  // Doubling the coordinates doubles each distance between these slots. The error is then |2t - t|
  // / t = 1 unscaled and 0 with scale 2, whichever neighbours take part. With scale -1 the
  // expected distance is negative and each neighbour is skipped.
  for (int s : {9, 10, 11, 12, 17, 18, 19, 20, 21}) result[s] = tk[s] * 2.0;
  const std::vector<NearbyCase> cases = {
      {"slot of neither side", 5, {5, 9, 10}, std::nullopt, std::nullopt},
      {"slot 13", 13, {13, 9, 10, 17}, std::nullopt, std::nullopt},
      {"slot 31", 31, {31, 17}, std::nullopt, std::nullopt},
      {"left slot alone", 10, {10}, std::nullopt, std::nullopt},
      {"left slot with right-side neighbours only", 10, {10, 17, 18}, std::nullopt, std::nullopt},
      {"right slot with left-side neighbours only", 20, {20, 9, 10, 11}, std::nullopt, std::nullopt},
      {"scale 2 matches exactly", 10, {9, 10, 11, 12}, 2.0, 0.0},
      {"unscaled: every distance twice the template's", 10, {9, 10, 11, 12}, std::nullopt, 1.0},
      {"scale 0 means unscaled", 10, {12, 10, 9}, 0.0, 1.0},
      {"negative scale skips every neighbour", 10, {9, 10, 11}, -1.0, std::nullopt},
      {"order of valid indices does not matter", 18, {21, 17, 20, 19, 18}, 2.0, 0.0},
  };
  for (const NearbyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> v =
        ValidateWithNearbyKeypoints(c.kp_idx, result[c.kp_idx >= 0 ? c.kp_idx : 0], c.valid,
                                    result, tk, c.scale);
    // Fatal on purpose: the next line dereferences both optionals.
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) { EXPECT_DOUBLE_EQ(*v, *c.expected); }
  }
}

TEST(ValidateWithNearbyKeypoints, SameSpotAndMeanOfTwelve) {
  const Keypoints tk = Template();
  // A neighbour detected exactly at kp: error 1.0.
  Keypoints result(32, Keypoint(0, 0));
  // Both points coincide, so the detected distance is 0 and the error |0 - t| / t is exactly 1 for
  // any template distance. That permits an exact comparison.
  result[9] = {300, 300};
  result[10] = {300, 300};
  EXPECT_EQ(ValidateWithNearbyKeypoints(10, {300, 300}, {9, 10}, result, tk, std::nullopt), 1.0);
  // Slot 29 with all of 17..28 present: the mean of twelve errors, summed in order.
  std::vector<int64_t> valid;
  for (int s = 17; s <= 29; ++s) {
    // Each slot moves right by its own number. A common shift would leave the distances equal to
    // the template's and make all errors zero.
    result[s] = tk[s] + Keypoint(s, 0);
    valid.push_back(s);
  }
  // Adds in ascending slot order, as the code under test does, because the result is compared for
  // exact equality and rounding depends on the order. Slot 29 is in `valid` but is not its own
  // neighbour, hence 12 errors and not 13.
  double sum = 0;
  for (int s = 17; s <= 28; ++s) {
    const double d = cv::norm(result[29] - result[s]);
    const double t = cv::norm(tk[29] - tk[s]);
    sum += std::fabs(d - t) / t;
  }
  EXPECT_EQ(*ValidateWithNearbyKeypoints(29, result[29], valid, result, tk, std::nullopt),
            sum / 12);
}

TEST(ValidateWithNearbyKeypoints, IndexErrors) {
  const Keypoints tk = Template();
  // The table has 32 points, so 32 and -33 are the first indices outside on either end. In the
  // last check the list has 11 points: neighbour slot 9 can be read, slot 12 cannot.
  Keypoints result(32, Keypoint(0, 0));
  // The template point is read before the side test, with negative indexing.
  EXPECT_THROW(ValidateWithNearbyKeypoints(32, {1, 1}, {}, result, tk, std::nullopt), IndexError);
  EXPECT_THROW(ValidateWithNearbyKeypoints(-33, {1, 1}, {}, result, tk, std::nullopt), IndexError);
  // Index -1 reads template slot 31 without error, but the side lookup gets -1 itself and finds no
  // side, so the result is empty.
  EXPECT_FALSE(ValidateWithNearbyKeypoints(-1, {1, 1}, {}, result, tk, std::nullopt));
  // A neighbour slot past the end of the working list.
  EXPECT_THROW(ValidateWithNearbyKeypoints(10, {1, 1}, {9, 12}, Keypoints(11), tk, std::nullopt),
               IndexError);
}

}  // namespace
}  // namespace mivra

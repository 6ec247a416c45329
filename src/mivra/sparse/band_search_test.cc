#include "mivra/sparse/band_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

SourceKeypoints StandardTemplate() { return SourceKeypoints::FromTable(TemplateKeypoints()); }

cv::Mat Blank(int w, int h) { return cv::Mat::zeros(h, w, CV_8U); }

// ---------------------------------------------------------------------------------------
// Worked numbers

TEST(ScanParams, WorkedExtents) {
  struct Case {
    int64_t extent, step, start_min, upper, lower, start_max;
  } cases[] = {
      {720, 3, 79, 144, 576, 640},     // rows of a 1280 x 720 frame
      {1280, 3, 140, 256, 1024, 1139},  // its columns
      {200, 2, 22, 40, 160, 178},       // band size 10: step 2
      {239, 2, 26, 47, 191, 212},       // band size 11 (11.95): still 2
      {240, 3, 26, 48, 192, 213},       // band size 12: step 3
      {0, 2, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ScanParams p = MakeScanParams(c.extent);
    EXPECT_EQ(p.step_size, c.step) << c.extent;
    EXPECT_EQ(p.start_min, c.start_min) << c.extent;
    EXPECT_EQ(p.threshold_upper, c.upper) << c.extent;
    EXPECT_EQ(p.threshold_lower, c.lower) << c.extent;
    EXPECT_EQ(p.start_max, c.start_max) << c.extent;
  }
}

TEST(PerspectiveTerm, TruncatesTowardZero) {
  struct Case {
    int64_t distance;
    double delta;
    int64_t term;
  } cases[] = {
      {101, 135, 3},  {518, 135, 19}, {519, 135, 19}, {153, 135, 5},  {999, 135, 37},
      {1002, 135, 37}, {27, 135, 1},  {26, 135, 0},   {-101, 135, -3}, {101, -135, -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerspectiveTerm(c.distance, c.delta), c.term) << c.distance << "/" << c.delta;
  }
  try {
    PerspectiveTerm(0, 0.0);
    FAIL() << "zero divisor accepted";
  } catch (const ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "float division by zero");
  }
}

TEST(PreferHorizontal, EightTenthsOfTheVerticalDensity) {
  EXPECT_TRUE(PreferHorizontal(0.4, 0.5));
  EXPECT_FALSE(PreferHorizontal(0.39, 0.5));
  EXPECT_TRUE(PreferHorizontal(0.5, 0.5));
  EXPECT_TRUE(PreferHorizontal(0.1, 0.0));
}

// A single full line row (or column) sits in exactly the bands that contain it, so the stack
// that wins shows which starts are tested and how long their bands are (1280 x 720 frame).
TEST(SearchDenseBands, FirstAndLastCandidateOfEachDirection) {
  struct Case {
    bool row;
    int line;
    DenseStack expected;
  } cases[] = {
      // first "bottom_to_top": start 202, rows 202..204
      {true, 203, {1.0 / 3, 203, 202, 205, BandDirection::kBottomToTop}},
      // last "bottom_to_top": start 619, rows 619..637
      {true, 637, {1.0 / 19, 628, 619, 638, BandDirection::kBottomToTop}},
      // first "top_to_bottom": start 100, rows 81..99
      {true, 81, {1.0 / 19, 90, 100, 81, BandDirection::kTopToBottom}},
      // last "top_to_bottom": start 517, rows 514..516
      {true, 514, {1.0 / 3, 515, 517, 514, BandDirection::kTopToBottom}},
      // first "right_to_left": start 254, columns 254..258
      {false, 258, {1.0 / 5, 256, 254, 259, BandDirection::kRightToLeft}},
      // last "right_to_left": start 1100, columns 1100..1136 (999 / 135 * 5 is 37.000...02)
      {false, 1136, {1.0 / 37, 1118, 1100, 1137, BandDirection::kRightToLeft}},
      // first "left_to_right": start 179, columns 142..178
      {false, 142, {1.0 / 37, 160, 179, 142, BandDirection::kLeftToRight}},
      // last "left_to_right": start 1028, columns 1023..1027
      {false, 1027, {1.0 / 5, 1025, 1028, 1023, BandDirection::kLeftToRight}},
  };
  for (const auto& c : cases) {
    cv::Mat mask = Blank(1280, 720);
    if (c.row) {
      mask.row(c.line).setTo(1);
    } else {
      mask.col(c.line).setTo(1);
    }
    const BandSearchResult r = SearchDenseBands(mask, 1280, 720, StandardTemplate());
    ASSERT_TRUE(r.found()) << c.line;
    const DenseStack& s = r.chosen();
    const std::string what = std::string(BandDirectionName(c.expected.direction)) + " " +
                             std::to_string(c.line);
    EXPECT_EQ(IsHorizontal(s.direction), c.row) << what;
    EXPECT_EQ(s.direction, c.expected.direction) << what;
    EXPECT_EQ(s.start, c.expected.start) << what;
    EXPECT_EQ(s.end, c.expected.end) << what;
    EXPECT_EQ(s.center, c.expected.center) << what;
    EXPECT_DOUBLE_EQ(s.density, c.expected.density) << what;
  }
}

TEST(SearchDenseBands, NothingFound) {
  // Too small for any candidate, even when every pixel is a line pixel.
  cv::Mat full = cv::Mat::ones(200, 200, CV_8U);
  EXPECT_FALSE(SearchDenseBands(full, 200, 200, StandardTemplate()).found());
  // No line pixels: every density is 0.0.
  EXPECT_FALSE(SearchDenseBands(Blank(1280, 720), 1280, 720, StandardTemplate()).found());
}

TEST(SearchDenseBands, SideRefusalSkipsTheOtherDirectionOfThatStart) {
  cv::Mat mask = Blank(1280, 720);
  mask.rowRange(0, 79).setTo(1);     // never inside a band, always on the far side
  mask.rowRange(187, 205).setTo(1);  // the "top_to_bottom" band of start 202 and beyond
  const BandSearchResult r = SearchDenseBands(mask, 1280, 720, StandardTemplate());
  ASSERT_TRUE(r.horizontal.has_value());
  // At start 202 "bottom_to_top" (rows 202..204, density 1) is refused (94 of 97 rows on its
  // far side), so the full "top_to_bottom" band of that start (rows 187..201) is never
  // tried; start 205 (rows 190..204) is the first full band.
  EXPECT_EQ(r.horizontal->start, 205);
  EXPECT_EQ(r.horizontal->end, 190);
  EXPECT_EQ(r.horizontal->direction, BandDirection::kTopToBottom);
  EXPECT_DOUBLE_EQ(r.horizontal->density, 1.0);
  // Every column band has density 97 / 720; the first one not refused is kept.
  ASSERT_TRUE(r.vertical.has_value());
  EXPECT_EQ(r.vertical->start, 179);
  EXPECT_EQ(r.vertical->direction, BandDirection::kLeftToRight);
  EXPECT_TRUE(r.use_horizontal);
}

TEST(SearchDenseBands, EqualDensityKeepsTheFirstBand) {
  // One line pixel per row: every band of rows has density 1/1280.
  cv::Mat mask = Blank(1280, 720);
  mask.col(640).setTo(1);
  const BandSearchResult r = SearchDenseBands(mask, 1280, 720, StandardTemplate());
  ASSERT_TRUE(r.horizontal.has_value());
  EXPECT_EQ(r.horizontal->start, 100);
  EXPECT_EQ(r.horizontal->direction, BandDirection::kTopToBottom);
  ASSERT_TRUE(r.vertical.has_value());
  EXPECT_FALSE(r.use_horizontal);  // 1/1280 against a column band holding the line
}

TEST(SearchDenseBands, MarginsComeFromTheCallSizes) {
  // A 720-row mask scanned for a frame height of 620: the "top_to_bottom" band of start 97
  // is 97 - int((620 - 101 - 97) / 135 * 5) = 82 .. 96 (at height 720 it would end at 78,
  // too early), so it is the first band holding row 85.
  cv::Mat mask = Blank(1280, 720);
  mask.row(85).setTo(1);
  BandSearchResult r = SearchDenseBands(mask, 1280, 620, StandardTemplate());
  ASSERT_TRUE(r.horizontal.has_value());
  EXPECT_EQ(r.horizontal->start, 97);
  EXPECT_EQ(r.horizontal->end, 82);
  r = SearchDenseBands(mask, 1280, 720, StandardTemplate());
  ASSERT_TRUE(r.horizontal.has_value());
  EXPECT_EQ(r.horizontal->start, 100);
  EXPECT_EQ(r.horizontal->end, 81);
}

TEST(SearchDenseBands, TemplateFaultsSurfaceAtTheFirstStart) {
  std::vector<TemplatePoint> flat(32, TemplatePoint{10, 5, true});
  try {
    SearchDenseBands(Blank(1280, 720), 1280, 720, SourceKeypoints(flat));
    FAIL() << "equal y of keypoints 14 and 18 accepted";
  } catch (const ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "float division by zero");
  }
  std::vector<TemplatePoint> short_list(17, TemplatePoint{10, 5, true});
  try {
    SearchDenseBands(Blank(1280, 720), 1280, 720, SourceKeypoints(short_list, "tuple"));
    FAIL() << "short template accepted";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "tuple index out of range");
  }
}

TEST(SearchDenseBands, RefusesMasksThatAreNotTwoDimensional) {
  cv::Mat three(720, 1280, CV_8UC3, cv::Scalar::all(0));
  EXPECT_THROW(SearchDenseBands(three, 1280, 720, StandardTemplate()), ValueError);
}

// ---------------------------------------------------------------------------------------
// The prefix sums against the plain scan: slice each band and count it anew.

std::optional<DenseStack> PlainScan(const cv::Mat& mask, bool rows, int64_t frame_extent) {
  const int64_t n = rows ? mask.rows : mask.cols;
  const ScanParams p = MakeScanParams(n);
  auto slice = [&](int64_t a, int64_t b) -> cv::Mat {
    auto clamp = [n](int64_t i) { return std::clamp<int64_t>(i < 0 ? i + n : i, 0, n); };
    a = clamp(a);
    b = clamp(b);
    if (b <= a) return cv::Mat();
    return rows ? mask.rowRange(static_cast<int>(a), static_cast<int>(b))
                : mask.colRange(static_cast<int>(a), static_cast<int>(b));
  };
  auto count = [](const cv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(m); };
  double best = 0.0;
  std::optional<DenseStack> stack;
  for (int64_t s = p.start_min; s <= p.start_max; s += p.step_size) {
    const int64_t far_end = s + static_cast<int64_t>((s - 101) / 135.0 * 5);
    const int64_t near_end = s - static_cast<int64_t>(((frame_extent - 101) - s) / 135.0 * 5);
    struct Cand {
      bool ok;
      cv::Mat band, side;
      int64_t end;
      BandDirection dir;
    } cands[2] = {
        {far_end < p.start_max && far_end > p.threshold_upper && s - 101 > 100,
         slice(s, far_end), slice(0, s), far_end,
         rows ? BandDirection::kBottomToTop : BandDirection::kRightToLeft},
        {near_end > p.start_min && near_end < p.threshold_lower && (frame_extent - 101) - s > 100,
         slice(near_end, s), slice(s, n), near_end,
         rows ? BandDirection::kTopToBottom : BandDirection::kLeftToRight},
    };
    for (const Cand& c : cands) {
      if (!c.ok) continue;
      const double size = static_cast<double>(c.band.total());
      const double density = size > 0 ? count(c.band) / size : 0.0;
      if (!(density > best)) continue;
      const double side = count(c.side);
      if (side / (side + size) > 0.9) break;
      best = density;
      stack = DenseStack{density, FloorDiv(s + c.end, 2), s, c.end, c.dir};
    }
  }
  return stack;
}

void ExpectSameStack(const std::optional<DenseStack>& a, const std::optional<DenseStack>& b,
                     const std::string& what) {
  ASSERT_EQ(a.has_value(), b.has_value()) << what;
  if (!a) return;
  EXPECT_EQ(a->density, b->density) << what;
  EXPECT_EQ(a->start, b->start) << what;
  EXPECT_EQ(a->end, b->end) << what;
  EXPECT_EQ(a->center, b->center) << what;
  EXPECT_EQ(a->direction, b->direction) << what;
}

TEST(SearchDenseBands, SameStacksAsThePlainScan) {
  std::mt19937 rng(7);
  struct Size {
    int w, h, frame_w, frame_h;
  } sizes[] = {{1280, 720, 1280, 720}, {1920, 1080, 1920, 1080}, {640, 360, 640, 360},
               {1280, 720, 1000, 900}, {500, 900, 500, 900}};
  for (const auto& sz : sizes) {
    for (int trial = 0; trial < 6; ++trial) {
      cv::Mat noise(sz.h, sz.w, CV_8U);
      cv::randu(noise, 0, 100);
      cv::Mat mask;
      cv::compare(noise, static_cast<int>(rng() % 40), mask, cv::CMP_LT);  // 0 / 255
      // Stripes of line pixels make bands differ more than noise alone.
      for (int k = 0; k < 4; ++k) {
        const int r = static_cast<int>(rng() % sz.h);
        const int c = static_cast<int>(rng() % sz.w);
        mask.rowRange(r, std::min(sz.h, r + 4)).setTo(255);
        mask.colRange(c, std::min(sz.w, c + 4)).setTo(255);
      }
      const BandSearchResult r = SearchDenseBands(mask, sz.frame_w, sz.frame_h, StandardTemplate());
      const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) + " #" +
                               std::to_string(trial);
      ExpectSameStack(r.horizontal, PlainScan(mask, true, sz.frame_h), what + " rows");
      ExpectSameStack(r.vertical, PlainScan(mask, false, sz.frame_w), what + " columns");
    }
  }
}

// The line bits of `mask` inside `box` (the mask is 0 outside it), packed as the predicted
// lines' bits are.
BitImage BitsOf(const cv::Mat& mask, const cv::Rect& box) {
  BitImage bits;
  bits.box = box;
  bits.first_word = box.x >> 6;
  bits.words = box.empty() ? 0 : ((box.x + box.width - 1) >> 6) - bits.first_word + 1;
  bits.bits.assign(static_cast<size_t>(bits.words) * std::max(box.height, 0), 0);
  for (int r = 0; r < box.height && bits.words > 0; ++r) {
    PackRowBits(mask.ptr<uchar>(box.y + r) + box.x, box.x, box.x + box.width,
                bits.bits.data() + static_cast<size_t>(r) * bits.words, nullptr);
  }
  return bits;
}

TEST(SearchDenseBands, FromBitsSameAsFromTheMask) {
  std::mt19937 rng(11);
  struct Case {
    int w, h, frame_w, frame_h;
    cv::Rect box;  // empty: a random one
  } cases[] = {
      {1280, 720, 1280, 720, {}},
      {1920, 1080, 1920, 1080, {}},
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},     // the whole frame
      {1281, 719, 1281, 719, {1217, 3, 64, 700}},    // reaching the right border, not word-aligned
      {1280, 720, 1000, 900, {700, 100, 1, 600}},    // one column
      {500, 900, 500, 900, {63, 0, 2, 900}},         // two columns across a word border
      {1280, 720, 1280, 720, {5, 5, 0, 0}},          // no box: nothing anywhere
  };
  for (const auto& c : cases) {
    for (int trial = 0; trial < 4; ++trial) {
      cv::Rect box = c.box;
      if (c.box == cv::Rect()) {
        const int x0 = static_cast<int>(rng() % (c.w / 2));
        const int y0 = static_cast<int>(rng() % (c.h / 2));
        box = cv::Rect(x0, y0, 1 + static_cast<int>(rng() % (c.w - x0)),
                       1 + static_cast<int>(rng() % (c.h - y0)));
      }
      cv::Mat noise(c.h, c.w, CV_8U);
      cv::randu(noise, 0, 100);
      cv::Mat inside;
      cv::compare(noise, static_cast<int>(rng() % 40), inside, cv::CMP_LT);
      for (int k = 0; k < 4; ++k) {
        const int r = static_cast<int>(rng() % c.h), col = static_cast<int>(rng() % c.w);
        inside.rowRange(r, std::min(c.h, r + 5)).setTo(255);
        inside.colRange(col, std::min(c.w, col + 5)).setTo(255);
      }
      cv::Mat mask = cv::Mat::zeros(c.h, c.w, CV_8U);
      if (!box.empty()) inside(box).copyTo(mask(box));
      const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " box " +
                               std::to_string(box.x) + "," + std::to_string(box.y) + " " +
                               std::to_string(box.width) + "x" + std::to_string(box.height);
      const BandSearchResult from_mask =
          SearchDenseBands(mask, c.frame_w, c.frame_h, StandardTemplate());
      const BandSearchResult from_bits = SearchDenseBands(
          BitsOf(mask, box), mask.size(), c.frame_w, c.frame_h, StandardTemplate());
      ExpectSameStack(from_bits.horizontal, from_mask.horizontal, what + " rows");
      ExpectSameStack(from_bits.vertical, from_mask.vertical, what + " columns");
      EXPECT_EQ(from_bits.found(), from_mask.found()) << what;
      if (from_mask.found()) {
        EXPECT_EQ(from_bits.use_horizontal, from_mask.use_horizontal) << what;
      }
    }
  }
  // Bits whose box leaves the mask are refused, not read past the counts.
  cv::Mat mask = Blank(128, 128);
  EXPECT_THROW(SearchDenseBands(BitsOf(cv::Mat::zeros(200, 200, CV_8U), {100, 0, 50, 10}),
                                mask.size(), 128, 128, StandardTemplate()),
               std::invalid_argument);
}

}  // namespace
}  // namespace mivra

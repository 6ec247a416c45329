/*
 * Checks the packing and thresholding of bytes into bits against plain per-pixel expectations.
 * Output storage starts full of ones, so a bit that should have been cleared but was not shows up
 * as a failure. Thresholding runs with the widest path both allowed and refused, and its result is
 * compared with OpenCV's threshold after unpacking through ToMask, which is thereby tested too.
 */
#include "mivra/imaging/bit_image.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace mivra {
namespace {

// Rows packed into bits: columns anywhere in the 64-pixel words, non-zero or odd values.
TEST(BitImage, PackedRowsHoldTheirPixels) {
  std::mt19937 rng(9);
  cv::Mat row(1, 300, CV_8UC1);
  // The upper bound is exclusive: values 0 to 3 cover zero, even non-zero and odd pixels, so the
  // two outputs differ.
  cv::randu(row, 0, 4);
  for (int i = 0; i < 300; ++i) {
    const int c0 = static_cast<int>(rng() % 299);
    // c1 lies in [c0 + 1, 300], so the range is never empty, as PackRowBits requires.
    const int c1 = c0 + 1 + static_cast<int>(rng() % static_cast<unsigned>(300 - c0));
    const size_t n = static_cast<size_t>(((c1 - 1) >> 6) - (c0 >> 6) + 1);
    std::vector<uint64_t> both_nonzero(n, ~0ULL), both_odd(n, ~0ULL);
    PackRowBits(row.ptr<uchar>() + c0, c0, c1, both_nonzero.data(), both_odd.data());
    for (const bool odd : {false, true}) {
      std::vector<uint64_t> words(n, ~0ULL);
      PackRowBits(row.ptr<uchar>() + c0, c0, c1, odd ? nullptr : words.data(), odd ? words.data() : nullptr);
      EXPECT_EQ(words, odd ? both_odd : both_nonzero);
      // Runs over every bit of the touched words, not just [c0, c1), to check that the columns
      // outside the range are 0.
      for (int c = (c0 >> 6) * 64; c < static_cast<int>(((c1 - 1) >> 6) + 1) * 64; ++c) {
        const uchar v = c >= c0 && c < c1 ? row.at<uchar>(0, c) : 0;
        const bool expected = odd ? (v & 1) != 0 : v != 0;
        const uint64_t word = words[static_cast<size_t>((c >> 6) - (c0 >> 6))];
        ASSERT_EQ(((word >> (c & 63)) & 1) != 0, expected) << c0 << " " << c1 << " " << c << " " << odd;
      }
    }
  }
}

// A grey image's two masks as bits: every value at and around both levels, widths within one
// word, on word boundaries and past them, a view into a larger image; bits past the last
// column stay 0 in storage that held ones.
TEST(BitImage, GreyAboveBitsHoldTheMasksOfTheGrey) {
  std::mt19937 rng(4);
  for (const int cols : {1, 63, 64, 65, 130, 200}) {
    cv::Mat big(5, cols + 3, CV_8UC1);
    for (auto it = big.begin<uchar>(); it != big.end<uchar>(); ++it) {
      // Four picks in six land on a level or one above it, where a strict comparison and a
      // non-strict one differ.
      const int pick = static_cast<int>(rng() % 6);
      *it = pick == 0 ? 10 : pick == 1 ? 11 : pick == 2 ? 200 : pick == 3 ? 201
                                                                          : static_cast<uchar>(rng());
    }
    // The view starts two bytes into each row and leaves one column on its right, so its rows are
    // not contiguous.
    const cv::Mat grey = big.colRange(2, 2 + cols);
    for (const auto& [low, high, widest] : std::vector<std::tuple<uchar, uchar, bool>>{
             {10, 200, true}, {0, 255, true}, {10, 200, false}, {0, 255, false}}) {
      BitImage above_low, above_high;
      above_low.bits.assign(100, ~0ULL);
      above_high.bits.assign(100, ~0ULL);
      GreyAboveBits(grey, low, high, &above_low, &above_high, widest);
      for (const auto& [bits, level] :
           {std::pair<const BitImage*, uchar>{&above_low, low}, {&above_high, high}}) {
        ASSERT_EQ(bits->box, cv::Rect(0, 0, cols, 5));
        ASSERT_EQ(bits->first_word, 0);
        ASSERT_EQ(bits->words, (cols + 63) / 64);
        ASSERT_EQ(bits->bits.size(), static_cast<size_t>(bits->words) * 5);
        cv::Mat expected;
        // THRESH_BINARY is strict as well: a pixel equal to the level gives 0.
        cv::threshold(grey, expected, level, 1, cv::THRESH_BINARY);
        EXPECT_EQ(cv::norm(bits->ToMask(), expected, cv::NORM_INF), 0)
            << cols << " " << int(level) << " " << widest;
        for (int r = 0; r < 5; ++r) {
          const int s = cols & 63;
          if (s != 0) {
            // ToMask reads only the columns of the box, so the spare bits are checked here. For
            // 130 columns s is 2, and the last word shifted by 2 must be 0.
            EXPECT_EQ(bits->row(r)[bits->words - 1] >> s, 0u) << cols;
          }
        }
      }
    }
  }
  BitImage a, b;
  EXPECT_THROW(GreyAboveBits(cv::Mat::zeros(3, 3, CV_16UC1), 10, 200, &a, &b),
               std::invalid_argument);
}

}  // namespace
}  // namespace mivra

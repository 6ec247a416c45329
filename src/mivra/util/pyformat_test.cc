/*
 * Pins the number helpers to literal results expected of the host. The cases gather around the
 * places where a rule switches: notation limits, ties, signs and values with no integer form.
 * Failures are checked by exception type, not by message text.
 */
#include "mivra/util/pyformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/util/errors.h"

namespace mivra {
namespace {

TEST(FormatPythonFloat, MatchesHostRepr) {
  struct Case {
    double value;
    const char* repr;
  } cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},        {1.0, "1.0"},
      {0.1, "0.1"},          {1.5, "1.5"},          {-2.25, "-2.25"},
      {123456.789, "123456.789"}, {1e16, "1e+16"},  {1e15, "1000000000000000.0"},
      {1.2345e16, "1.2345e+16"},  {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},   {0.30000000000000004, "0.30000000000000004"},
      {1e100, "1e+100"},     {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPythonFloat(c.value), c.repr) << c.repr;
}

TEST(FormatFixed, MatchesHostPercentF) {
  // 0.125 and 0.375 are exact in binary, so both are true ties and show rounding to the even last
  // digit.
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");
  EXPECT_EQ(FormatFixed(0.375, 2), "0.38");
  EXPECT_EQ(FormatFixed(2.0, 4), "2.0000");
  EXPECT_EQ(FormatFixed(-1.23456, 3), "-1.235");
}

TEST(RoundHalfEven, TiesGoToEven) {
  struct Case {
    double in, out;
  } cases[] = {{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0},
               {-2.5, -2.0}, {2.4999, 2.0}, {2.5001, 3.0}, {7.0, 7.0}};
  // The comparison is numeric, so -0.0 and 0.0 count as equal here.
  for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST(TruncateToInt64, HostIntRules) {
  EXPECT_EQ(TruncateToInt64(1.9), 1);
  EXPECT_EQ(TruncateToInt64(-1.9), -1);
  EXPECT_EQ(TruncateToInt64(-0.5), 0);
  EXPECT_THROW(TruncateToInt64(std::nan("")), ValueError);
  EXPECT_THROW(TruncateToInt64(INFINITY), OverflowError);
  // 1e300 is finite, so it reaches the range check instead of the infinity one.
  EXPECT_THROW(TruncateToInt64(1e300), OverflowError);
}

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
  EXPECT_EQ(FloorDiv(7, 2), 3);
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(7, -2), -4);
  // Pairs with the quotient -4 above: 2 * -4 + 1 is -7.
  EXPECT_EQ(FloorMod(-7, 2), 1);
  EXPECT_EQ(FloorMod(7, -2), -1);
  EXPECT_THROW(FloorDiv(1, 0), ZeroDivisionError);
}

}  // namespace
}  // namespace mivra

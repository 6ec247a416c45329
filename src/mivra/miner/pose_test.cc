/*
 * Checks the count fitting against a table of cases, and the confidence gate at and just below its
 * thresholds.
 */
#include "mivra/miner/pose.h"

#include <gtest/gtest.h>

#include <limits>

namespace mivra {
namespace {

TEST(FitPoseKeypoints, Table) {
  struct Case {
    size_t collected;
    int64_t n;
    size_t kept, filler;
  } cases[] = {
      {30, 32, 30, 2},  // one instance of 30: two fillers
      {64, 32, 32, 0},  // two instances: only the first survives
      {64, 64, 64, 0},
      {0, 32, 0, 32},   // no instance
      {10, 0, 0, 0},
      {10, -3, 7, 0},   // as a slice to -3
      {2, -5, 0, 0},
  };
  for (const Case& c : cases) {
    PoseFit f = FitPoseKeypoints(c.collected, c.n);
    // The streamed inputs tell which table row failed, as the rows share these two checks.
    EXPECT_EQ(f.kept, c.kept) << c.collected << " " << c.n;
    EXPECT_EQ(f.filler, c.filler) << c.collected << " " << c.n;
  }
}

TEST(PassesPoseGate, Boundaries) {
  EXPECT_TRUE(PassesPoseGate(0.5, kPoseConfidence));
  EXPECT_FALSE(PassesPoseGate(0.49, kPoseConfidence));
  EXPECT_TRUE(PassesPoseGate(0.3, kPoseCornerConfidence));
  EXPECT_FALSE(PassesPoseGate(0.29, kPoseCornerConfidence));
  // Less-than is false for NaN, so its negation lets it through.
  EXPECT_TRUE(PassesPoseGate(std::numeric_limits<double>::quiet_NaN(), 0.5));
  // The comparison has no tolerance: zero fails even a tiny positive threshold.
  EXPECT_FALSE(PassesPoseGate(0.0, 1e-300));
}

}  // namespace
}  // namespace mivra

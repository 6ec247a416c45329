/*
 * Checks how a detected level and a requested name combine, first on a table passed straight to
 * the resolver, so its rows hold on any processor, then on the level this process settled on,
 * worked out again from the environment.
 */
#include "mivra/util/cpu_capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace mivra {
namespace {

constexpr CpuCapability kDefault = CpuCapability::kDefault;
constexpr CpuCapability kAvx2 = CpuCapability::kAvx2;
constexpr CpuCapability kAvx512 = CpuCapability::kAvx512;

TEST(CpuCapability, TheVariableLowersTheLevelAndNeverRaisesIt) {
  struct Case {
    CpuCapability detected;
    const char* requested;
    CpuCapability expected;
    bool warns;
  };
  // Names match exactly, so case and a trailing space count: "avx2 " equals no level name, keeps
  // kAvx512 and warns.
  const Case cases[] = {
      {kAvx512, nullptr, kAvx512, false},  {kAvx512, "", kAvx512, false},
      {kAvx512, "default", kDefault, false}, {kAvx512, "avx2", kAvx2, false},
      {kAvx512, "avx512", kAvx512, false}, {kAvx2, "avx512", kAvx2, false},  // clamped
      {kDefault, "avx2", kDefault, false}, {kAvx2, "default", kDefault, false},
      {kAvx512, "AVX2", kAvx512, true},    {kAvx2, "sse4", kAvx2, true},
      {kAvx512, "avx2 ", kAvx512, true},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since the resolver writes it only for an unknown value and never clears
    // it.
    std::string warning;
    const char* shown = c.requested ? c.requested : "(unset)";
    EXPECT_EQ(ResolveCpuCapability(c.detected, c.requested, &warning), c.expected) << shown;
    EXPECT_EQ(!warning.empty(), c.warns) << shown;
    if (c.warns) {
      EXPECT_EQ(warning, std::string("MIVRA_CPU_CAPABILITY=") + c.requested +
                             " is not one of default, avx2, avx512: ignored");
    }
  }
}

// CTest runs this binary under each level the processor has (MIVRA_CPU_CAPABILITY set): the
// whole process then runs at that level.
TEST(CpuCapability, TheProcessRunsAtTheLevelItsVariableAsks) {
  const char* requested = std::getenv("MIVRA_CPU_CAPABILITY");
  CpuCapability expected = DetectedCpuCapability();
  for (const CpuCapability level : {kDefault, kAvx2, kAvx512}) {
    // An unset or unknown value matches no level and leaves the detected one; "avx512" on an AVX2
    // processor gives min(2, 1), kAvx2.
    if (requested != nullptr && CpuCapabilityName(level) == std::string(requested)) {
      expected = std::min(level, expected);
    }
  }
  // The active level is read once and kept, so the variable must be set before the process starts.
  EXPECT_EQ(ActiveCpuCapability(), expected);
  EXPECT_TRUE(CpuCapabilityAllows(kDefault));
  EXPECT_EQ(CpuCapabilityAllows(kAvx2), expected >= kAvx2);
  EXPECT_EQ(CpuCapabilityAllows(kAvx512), expected == kAvx512);
}

}  // namespace
}  // namespace mivra

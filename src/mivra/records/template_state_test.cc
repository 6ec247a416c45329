#include "mivra/records/template_state.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

namespace mivra {
namespace {

TEST(OpenCvCpuInfoLines, PicksCpuAndSimdLinesOnlyWhenCpuFeaturesIsPresent) {
  struct Case {
    const char* build_info;
    std::vector<std::string> lines;
  } cases[] = {
      {"General:\n  CPU features:  SSE SSE2\n  SIMD: on\r\n other\n", {"CPU features:  SSE SSE2", "SIMD: on"}},
      // Without "CPU features" anywhere, SIMD lines are not printed either.
      {"  CPU/HW features:\n  SIMD x\n", {}},
      {"", {}},
      // Lines are tested case-sensitively; the last line needs no line feed.
      {"cpu features\nCPU features", {"CPU features"}},
      {"\tCPU features\t\x0b\n\nsimd\n", {"CPU features"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenCvCpuInfoLines(c.build_info), c.lines) << c.build_info;
}

TEST(SetOpenCvSingleThreaded, LeavesOneThread) {
  SetOpenCvSingleThreaded();
  EXPECT_EQ(cv::getNumThreads(), 1);
}

TEST(TemplateSnapshot, StartsAtTheLoadValues) {
  TemplateSnapshot s;
  EXPECT_FALSE(s.keypoints_loaded);
  EXPECT_FALSE(s.image_loaded());
  EXPECT_EQ(s.max_x, 1045.0);
  EXPECT_EQ(s.max_y, 675.0);
}

}  // namespace
}  // namespace mivra

/*
 * Sets OpenCV's thread count and picks lines out of a build-information text. The picker checks
 * the whole text once, then walks it line by line and trims what it keeps.
 */
#include "mivra/records/template_state.h"

#include <opencv2/core/utility.hpp>

namespace mivra {

void SetOpenCvSingleThreaded() { cv::setNumThreads(1); }

namespace {
// The host's str.strip() for the ASCII text of the build information.
bool IsHostSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string Strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsHostSpace(s[b])) ++b;
  while (e > b && IsHostSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::vector<std::string> OpenCvCpuInfoLines(const std::string& build_info) {
  std::vector<std::string> lines;
  if (build_info.find("CPU features") == std::string::npos) return lines;
  size_t start = 0;
  while (true) {
    const size_t end = build_info.find('\n', start);
    const std::string line =
        build_info.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find("CPU features") != std::string::npos || line.find("SIMD") != std::string::npos) {
      lines.push_back(Strip(line));
    }
    // Tested after the line is handled, so a last line without a line feed still counts. A text
    // ending in one gives a final empty line, which matches neither term.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace mivra

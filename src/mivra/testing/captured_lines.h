// Captures the core's printed lines for a test's lifetime (the default sinks come back after).
#pragma once

#include <string>
#include <vector>

#include "mivra/util/output.h"

namespace mivra {

class CapturedLines {
 public:
  CapturedLines() {
    SetOutputSinks([this](const std::string& line) { lines_.push_back(line); }, nullptr);
  }
  ~CapturedLines() { SetOutputSinks(nullptr, nullptr); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace mivra

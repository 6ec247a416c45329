// Captures the core's printed lines for a test's lifetime (the default sinks come back after).
// Lines may come from several threads at once (a pass's workers).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mivra/util/output.h"

namespace mivra {

class CapturedLines {
 public:
  CapturedLines() {
    SetOutputSinks(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        },
        nullptr);
  }
  ~CapturedLines() { SetOutputSinks(nullptr, nullptr); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  // Read once the threads that print have finished.
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace mivra

#include "mivra/util/output.h"

#include <iostream>
#include <mutex>

namespace mivra {
namespace {

LineSink& line_sink() {
  static LineSink sink;
  return sink;
}
LogSink& log_sink() {
  static LogSink sink;
  return sink;
}
std::mutex& default_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void SetOutputSinks(LineSink line, LogSink log) {
  line_sink() = std::move(line);
  log_sink() = std::move(log);
}

void PrintLine(const std::string& line) {
  if (line_sink()) {
    line_sink()(line);
    return;
  }
  std::lock_guard<std::mutex> lock(default_mutex());
  std::cout << line << '\n' << std::flush;
}

void Log(LogLevel level, const std::string& message) {
  if (log_sink()) {
    log_sink()(level, message);
    return;
  }
  std::lock_guard<std::mutex> lock(default_mutex());
  std::cerr << static_cast<int>(level) << ' ' << message << '\n';
}

}  // namespace mivra

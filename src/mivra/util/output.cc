#include "mivra/util/output.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <new>
#include <utility>

#include "mivra/util/fork_registry.h"

namespace mivra {
namespace {

// Never destroyed, as every object here that the loops' threads use: a thread may still
// print while the process exits.
LineSink& line_sink() {
  static auto* sink = new LineSink;
  return *sink;
}
LogSink& log_sink() {
  static auto* sink = new LogSink;
  return *sink;
}
TracebackSink& traceback_sink() {
  static auto* sink = new TracebackSink;
  return *sink;
}
std::mutex& default_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

thread_local HeldOutput* t_held = nullptr;

// LogLater's records. Never destroyed: a set-up may log at exit.
struct LaterRecords final : ForkAware {
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> records;
  std::atomic<bool> any{false};

  static LaterRecords& Get() {
    static LaterRecords* later = new LaterRecords;
    return *later;
  }
  void BeforeFork() override { mutex.lock(); }
  void AfterForkParent() override { mutex.unlock(); }
  void AfterForkChild() override { new (&mutex) std::mutex(); }

 private:
  LaterRecords() { JoinForkRegistry(); }
};

}  // namespace

void LogLater(LogLevel level, std::string message) {
  if (!log_sink()) {
    Log(level, message);
    return;
  }
  LaterRecords& later = LaterRecords::Get();
  std::lock_guard<std::mutex> lock(later.mutex);
  later.records.emplace_back(level, std::move(message));
  later.any.store(true, std::memory_order_release);
}

void EmitLaterRecords() {
  LaterRecords& later = LaterRecords::Get();
  if (!later.any.load(std::memory_order_acquire)) return;
  std::vector<std::pair<LogLevel, std::string>> records;
  {
    std::lock_guard<std::mutex> lock(later.mutex);
    records.swap(later.records);
    later.any.store(false, std::memory_order_relaxed);
  }
  for (const auto& [level, message] : records) Log(level, message);
}

HoldOutput::HoldOutput(HeldOutput* held) : outer_(t_held) { t_held = held; }

HoldOutput::~HoldOutput() { t_held = outer_; }

void HeldOutput::Emit() const {
  for (const Event& e : events_) {
    switch (e.kind) {
      case Kind::kLine: PrintLine(e.text); break;
      case Kind::kLog: Log(e.level, e.text); break;
      case Kind::kTraceback: PrintTraceback(e.error); break;
    }
  }
}

void SetOutputSinks(LineSink line, LogSink log) {
  line_sink() = std::move(line);
  log_sink() = std::move(log);
}

void SetTracebackSink(TracebackSink sink) { traceback_sink() = std::move(sink); }

void PrintTraceback(const std::exception_ptr& error) {
  if (!error) return;
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kTraceback, LogLevel::kError, {}, error});
    return;
  }
  if (traceback_sink()) {
    traceback_sink()(error);
    return;
  }
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(default_mutex());
  std::cerr << text << '\n';
}

void PrintLine(const std::string& line) {
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kLine, LogLevel::kInfo, line, nullptr});
    return;
  }
  if (line_sink()) {
    line_sink()(line);
    return;
  }
  std::lock_guard<std::mutex> lock(default_mutex());
  std::cout << line << '\n' << std::flush;
}

void Log(LogLevel level, const std::string& message) {
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kLog, level, message, nullptr});
    return;
  }
  if (log_sink()) {
    log_sink()(level, message);
    return;
  }
  std::lock_guard<std::mutex> lock(default_mutex());
  std::cerr << static_cast<int>(level) << ' ' << message << '\n';
}

}  // namespace mivra

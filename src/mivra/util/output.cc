/*
 * Routes printed lines, log records and tracebacks to their destination. Each goes to the queue
 * for later when a sink is installed and host code is barred, else to the thread's current
 * HeldOutput, else to the sink, else to a standard stream. Emit replays events through the same
 * functions, so they are routed afresh by the state of the emitting thread.
 */
#include "mivra/util/output.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <new>
#include <utility>

#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/process_wide.h"

namespace mivra {
namespace {

// Never destroyed, as every object here that the loops' threads use: a thread may still
// print while the process exits.
LineSink& line_sink() {
  // The pointer is constant-initialised and needs no static guard, so a forked child cannot hang
  // on one.
  static std::atomic<LineSink*> made{nullptr};
  return MadeOnce(made, [] { return new LineSink; });
}
LogSink& log_sink() {
  static std::atomic<LogSink*> made{nullptr};
  return MadeOnce(made, [] { return new LogSink; });
}
TracebackSink& traceback_sink() {
  static std::atomic<TracebackSink*> made{nullptr};
  return MadeOnce(made, [] { return new TracebackSink; });
}
ForkSafeMutex& default_mutex() {
  static std::atomic<ForkSafeMutex*> made{nullptr};
  return MadeOnce(made, [] { return new ForkSafeMutex; });
}

// Per thread: a HoldOutput opened on one thread does not catch what other threads print.
thread_local HeldOutput* t_held = nullptr;

// What was printed or logged where host code is barred (NoHostCode), for the binding to emit
// when the call returns. Never destroyed: a set-up may log at exit.
struct Later {
  ForkSafeMutex mutex;
  HeldOutput held;
  std::atomic<bool> any{false};

  static Later& Get() {
    return ProcessWide<Later>();
  }
};

}  // namespace

class LaterOutput {
 public:
  static void Hold(HeldOutput::Event event) {
    Later& later = Later::Get();
    std::lock_guard<ForkSafeMutex> lock(later.mutex);
    later.held.events_.push_back(std::move(event));
    // Set under the mutex that also covers the clearing, so the flag cannot end up false with an
    // event still queued.
    later.any.store(true, std::memory_order_release);
  }
};

namespace {

// Whether output of the calling thread must wait for EmitLaterRecords: it would reach the
// host's sinks inside a NoHostCode scope.
bool Deferred(bool has_sink) { return has_sink && HostCodeBarred(); }

}  // namespace

void LogLater(LogLevel level, std::string message) {
  // The scope makes Deferred true when a log sink exists; without one, Log holds or writes the
  // message at once.
  NoHostCode barred;
  Log(level, message);
}

void EmitLaterRecords() {
  Later& later = Later::Get();
  if (!later.any.load(std::memory_order_acquire)) return;
  HeldOutput held;
  {
    std::lock_guard<ForkSafeMutex> lock(later.mutex);
    // Takes the events out under the lock and emits them after it is released. A sink may print
    // again, and that output may need this mutex in Hold.
    std::swap(held, later.held);
    later.any.store(false, std::memory_order_relaxed);
  }
  held.Emit();
}

// Scopes nest: the destructor restores the outer target. A null `held` turns holding off for the
// scope.
HoldOutput::HoldOutput(HeldOutput* held) : outer_(t_held) { t_held = held; }

HoldOutput::~HoldOutput() { t_held = outer_; }

// Leaves the events in place, so a second Emit repeats them. It must not run while this object is
// the thread's own target, as the loop would append to the container it walks.
void HeldOutput::Emit() const {
  for (const Event& e : events_) {
    switch (e.kind) {
      case Kind::kLine: PrintLine(e.text); break;
      case Kind::kLog: Log(e.level, e.text); break;
      case Kind::kTraceback: PrintTraceback(e.error); break;
    }
  }
}

// Takes no lock, so no other thread may be printing or logging meanwhile. An empty sink brings
// back the standard stream.
void SetOutputSinks(LineSink line, LogSink log) {
  line_sink() = std::move(line);
  log_sink() = std::move(log);
}

void SetTracebackSink(TracebackSink sink) { traceback_sink() = std::move(sink); }

void PrintTraceback(const std::exception_ptr& error) {
  if (!error) return;
  // Tested before t_held, so barred output skips the thread's HeldOutput. The level stored with a
  // traceback is a filler that Emit does not read.
  if (Deferred(static_cast<bool>(traceback_sink()))) {
    LaterOutput::Hold({HeldOutput::Kind::kTraceback, LogLevel::kError, {}, error});
    return;
  }
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kTraceback, LogLevel::kError, {}, error});
    return;
  }
  if (traceback_sink()) {
    traceback_sink()(error);
    return;
  }
  // Stays as the text for whatever is not a std::exception, such as Interrupted.
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  // Keeps lines from different threads from mixing; the default paths of all three functions share
  // this mutex.
  std::lock_guard<ForkSafeMutex> lock(default_mutex());
  std::cerr << text << '\n';
}

void PrintLine(const std::string& line) {
  if (Deferred(static_cast<bool>(line_sink()))) {
    LaterOutput::Hold({HeldOutput::Kind::kLine, LogLevel::kInfo, line, nullptr});
    return;
  }
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kLine, LogLevel::kInfo, line, nullptr});
    return;
  }
  if (line_sink()) {
    line_sink()(line);
    return;
  }
  std::lock_guard<ForkSafeMutex> lock(default_mutex());
  std::cout << line << '\n' << std::flush;
}

void Log(LogLevel level, const std::string& message) {
  if (Deferred(static_cast<bool>(log_sink()))) {
    LaterOutput::Hold({HeldOutput::Kind::kLog, level, message, nullptr});
    return;
  }
  if (t_held) {
    t_held->events_.push_back({HeldOutput::Kind::kLog, level, message, nullptr});
    return;
  }
  if (log_sink()) {
    log_sink()(level, message);
    return;
  }
  std::lock_guard<ForkSafeMutex> lock(default_mutex());
  std::cerr << static_cast<int>(level) << ' ' << message << '\n';
}

}  // namespace mivra

// Printed lines and log records of the core. The core never talks to the host directly:
// the binding layer installs sinks that write to the host's sys.stdout and to the "mivra"
// logger. Without sinks (core tests), lines go to std::cout and records to std::cerr.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace mivra {

enum class LogLevel { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

using LineSink = std::function<void(const std::string& line)>;
using LogSink = std::function<void(LogLevel level, const std::string& message)>;

using TracebackSink = std::function<void(const std::exception_ptr& error)>;

// Installs the sinks; pass empty functions to restore the defaults. Not thread-safe: call
// once at start-up before any worker runs.
void SetOutputSinks(LineSink line_sink, LogSink log_sink);

// Installs the sink of PrintTraceback (the binding layer renders the host's traceback of the
// mapped exception on its sys.stderr); empty restores the default. Same rules as above.
void SetTracebackSink(TracebackSink traceback_sink);

// Prints one whole line (without its trailing newline). Safe from any thread.
void PrintLine(const std::string& line);

// Emits one log record. Safe from any thread.
void Log(LogLevel level, const std::string& message);

// Inside a NoHostCode scope (interruption.h) PrintLine, Log and PrintTraceback do not reach
// the host's sinks: what they print is kept, in order, until EmitLaterRecords (a HoldOutput
// open around the scope does not take it). Without sinks (core tests) it is written at once,
// as no host code runs then.

// Log inside a NoHostCode scope: for code that may run inside a one-time set-up (a
// function-local static, std::call_once) or under a lock of the module, where a handler that
// calls the module again would wait for that set-up or lock, on its own thread too. Safe from
// any thread.
void LogLater(LogLevel level, std::string message);

// Emits what was kept inside NoHostCode scopes, in order. The binding calls it when a host
// call returns; call only where the module holds no lock or set-up of its own.
void EmitLaterRecords();

// Reports a caught exception with its traceback on the error stream (without a sink: its
// message on std::cerr). Safe from any thread.
void PrintTraceback(const std::exception_ptr& error);

// What one thread printed, logged and reported while a HoldOutput was open on it, in order,
// to be emitted later as if it happened then.
class HeldOutput {
 public:
  // Emits everything held, in order, through PrintLine, Log and PrintTraceback.
  void Emit() const;
  bool empty() const { return events_.empty(); }

 private:
  friend void PrintLine(const std::string& line);
  friend void Log(LogLevel level, const std::string& message);
  friend void PrintTraceback(const std::exception_ptr& error);
  friend class LaterOutput;
  enum class Kind { kLine, kLog, kTraceback };
  struct Event {
    Kind kind;
    LogLevel level;
    std::string text;
    std::exception_ptr error;
  };
  std::vector<Event> events_;
};

// While open, the calling thread's PrintLine, Log and PrintTraceback go into `held` instead
// of their sinks (a work done ahead of its turn keeps its output for its turn). Nests: the
// inner one holds while it is open.
class HoldOutput {
 public:
  explicit HoldOutput(HeldOutput* held);
  ~HoldOutput();
  HoldOutput(const HoldOutput&) = delete;
  HoldOutput& operator=(const HoldOutput&) = delete;

 private:
  HeldOutput* outer_;
};

}  // namespace mivra

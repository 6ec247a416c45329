// Printed lines and log records of the core. The core never talks to the host directly:
// the binding layer installs sinks that write to the host's sys.stdout and to the "mivra"
// logger. Without sinks (core tests), lines go to std::cout and records to std::cerr.
#pragma once

#include <exception>
#include <functional>
#include <string>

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

// Reports a caught exception with its traceback on the error stream (without a sink: its
// message on std::cerr). Safe from any thread.
void PrintTraceback(const std::exception_ptr& error);

}  // namespace mivra

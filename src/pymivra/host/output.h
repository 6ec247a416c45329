// Printing to the host's sys.stdout and logging through the module logger. Safe from any
// thread: the GIL is taken only for the write itself.
#pragma once

#include <string>

namespace pymivra::host {

// One whole line to sys.stdout (the newline is added).
void Print(const std::string& line);

// A record on the module logger (the module attribute `logger`), level as in logging.
void LogInfo(const std::string& message);
void LogWarning(const std::string& message);
void LogError(const std::string& message);
void LogDebug(const std::string& message);

// Routes the core's PrintLine and Log through the two functions above.
void InstallCoreOutputSinks();

}  // namespace pymivra::host

#include "pymivra/host/output.h"

#include <pybind11/pybind11.h>

#include "mivra/util/output.h"
#include "pymivra/host/host_access.h"
#include "pymivra/host/interruption.h"
#include "pymivra/host/module_state.h"

namespace pymivra::host {

namespace py = pybind11;

void Print(const std::string& line) {
  HostAccess access;
  py::object out = py::module_::import("sys").attr("stdout");
  // As the host's print(): with no stdout (pythonw, a detached process) there is nowhere to
  // write, which is not an error.
  if (out.is_none()) return;
  out.attr("write")(line + "\n");
}

namespace {
void LogAt(const char* method, const std::string& message) {
  HostAccess access;
  ModuleAttr("logger").attr(method)(message);
}
}  // namespace

void LogInfo(const std::string& message) { LogAt("info", message); }
void LogWarning(const std::string& message) { LogAt("warning", message); }
void LogError(const std::string& message) { LogAt("error", message); }
void LogDebug(const std::string& message) { LogAt("debug", message); }

void InstallCoreOutputSinks() {
  mivra::SetOutputSinks(
      [](const std::string& line) {
        HostAccess access;
        try {
          Print(line);
        } catch (py::error_already_set& e) {
          // Ctrl-C in the host's stream stops the call; other errors do not.
          if (!KeepStopError(e)) e.discard_as_unraisable("mivra output");
        }
      },
      [](mivra::LogLevel level, const std::string& message) {
        HostAccess access;
        try {
          switch (level) {
            case mivra::LogLevel::kDebug: LogDebug(message); break;
            case mivra::LogLevel::kInfo: LogInfo(message); break;
            case mivra::LogLevel::kWarning: LogWarning(message); break;
            case mivra::LogLevel::kError: LogError(message); break;
          }
        } catch (py::error_already_set& e) {
          if (!KeepStopError(e)) e.discard_as_unraisable("mivra logging");
        }
      });
}

}  // namespace pymivra::host

// Mapping of core errors to host exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace pymivra::host {

namespace py = pybind11;

// Registers the translator: mivra::InvalidMask -> mivra.InvalidMask, cv::Exception ->
// cv2.error (same text), mivra::ValueError/TypeError/IndexError/KeyError/OverflowError/
// ZeroDivisionError/RuntimeError -> the host exception of that name, mivra::Interrupted ->
// the error of the host's signal handler (KeyboardInterrupt).
void RegisterExceptionTranslator();

// The module's InvalidMask class (set by start-up).
py::object InvalidMaskType();
void SetInvalidMaskType(py::handle type);

// True when the pending host exception is of the Exception family (not KeyboardInterrupt or
// SystemExit): the handlers of the system catch only those.
bool IsExceptionFamily(const py::error_already_set& e);

// Runs `body`. A failure of the host's Exception family, whatever C++ form it took, is
// caught and returned as the host error (ExceptionText/ExceptionTypeName of objects.h
// describe it); KeyboardInterrupt, SystemExit and other
// BaseExceptions propagate (as the host error). Nothing is returned on success.
std::optional<py::error_already_set> CatchExceptionFamily(const std::function<void()>& body);

}  // namespace pymivra::host

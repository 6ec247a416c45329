/*
 * Turns C++ exceptions into host exceptions by two routes. The registered translator handles what
 * leaves a bound function, while CatchExceptionFamily gives calling C++ code the error as a value.
 * The InvalidMask class is shared state that start-up sets, and the translator reads it each time
 * it needs it.
 */
#include "pymivra/host/errors.h"

#include <opencv2/core.hpp>

#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "pymivra/host/interruption.h"
#include "pymivra/host/objects.h"

namespace pymivra::host {

namespace {
PyObject* g_invalid_mask = nullptr;  // owned for the life of the process
}

// Gives an empty object, not None, as long as SetInvalidMaskType has not run.
py::object InvalidMaskType() { return py::reinterpret_borrow<py::object>(g_invalid_mask); }

void SetInvalidMaskType(py::handle type) {
  Py_XINCREF(type.ptr());
  g_invalid_mask = type.ptr();
}

void RegisterExceptionTranslator() {
  // A start-up that failed and runs again must not stack a second translator.
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // A type that no clause below names leaves the lambda again, and pybind11 offers it to the
      // next translator.
      if (p) std::rethrow_exception(p);
    } catch (const mivra::Interrupted&) {
      SetInterruptedError();
    } catch (const mivra::InvalidMask& e) {
      // Falls back to plain Exception while the class is not set, so the text still reaches the
      // host.
      PyErr_SetString(g_invalid_mask ? g_invalid_mask : PyExc_Exception, e.what());
    } catch (const cv::Exception& e) {
      py::object error = py::module_::import("cv2").attr("error");
      PyErr_SetString(error.ptr(), e.what());
    } catch (const mivra::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const mivra::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const mivra::IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const mivra::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    } catch (const mivra::OverflowError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const mivra::ZeroDivisionError& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const mivra::RuntimeError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

std::optional<py::error_already_set> CatchExceptionFamily(const std::function<void()>& body) {
  // The inner try brings every failure into host form, so the outer one has a single type to sort.
  try {
    try {
      body();
    } catch (...) {
      RethrowAsHostError();
    }
  } catch (py::error_already_set& e) {
    if (!IsExceptionFamily(e)) throw;
    return e;
  }
  return std::nullopt;
}

bool IsExceptionFamily(const py::error_already_set& e) {
  // Subclasses match too: KeyError gives true, but KeyboardInterrupt and SystemExit derive
  // directly from BaseException and give false.
  return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}

}  // namespace pymivra::host

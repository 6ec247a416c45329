/*
 * Adapts Python C API calls to C++ ownership and exceptions: new references go into py::object,
 * and a failed call's pending host error is thrown as py::error_already_set. RethrowAsHostError
 * goes the other way, giving a C++ exception its host form. Number builds on Compare and Checked
 * so that generic arithmetic follows the same convention, while ReadyForCollector changes a
 * class's type slots in place.
 */
#include "pymivra/host/objects.h"

#include <cxxabi.h>
#include <stdexcept>
#include <pybind11/detail/internals.h>

namespace pymivra::host {

namespace {

// The deallocation of every pybind11 instance, that of the base type all pybind11 classes of
// the process share (made by the first module that set up pybind11, torch's here).
void DeallocateInstance(PyObject* self) {
  PyObject_GC_UnTrack(self);  // nothing if already untracked (a host subclass's does it too)
  reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_dealloc(self);
}

}  // namespace

// The class must still have the base deallocator, so a second call on the same class throws
// instead of patching it again.
void ReadyForCollector(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) || type->tp_dealloc != base->tp_dealloc) {
    throw std::logic_error("ReadyForCollector: not a pybind11 class with dynamic_attr");
  }
  type->tp_dealloc = &DeallocateInstance;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  // What Python 3.11 sets for a class whose dict it manages: the dict pointer sits three
  // pointers before the object, and the offset, counted from the object's end, says so.
  if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) {
    // With 8-byte pointers and a basic size of 32 this gives -32 - 24 = -56; counted from the end
    // at 32, that lands at -24, three pointers before the object.
    type->tp_dictoffset = -type->tp_basicsize - 3 * static_cast<Py_ssize_t>(sizeof(PyObject*));
  }
#endif
}

std::optional<py::object> GetAttrIfPresent(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending error must be cleared, or a later C API call would appear to have failed.
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(value);
}

// A four-character string passes both the sequence and the size check and fails only at the float
// conversion. Items are fetched one at a time, so a list shrunk by an item's __float__ raises
// IndexError at the next fetch.
std::array<double, 4> ArgBox(py::handle obj) {
  if (!PySequence_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected a sequence of size 4, got %.200s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) throw py::error_already_set();
  if (n != 4) {
    PyErr_Format(PyExc_TypeError, "Expected a sequence of size 4, got size %zd", n);
    throw py::error_already_set();
  }
  std::array<double, 4> box{};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    box[i] = PyFloat_AsDouble(item.ptr());
    // -1.0 is also a valid coordinate, so only a pending error marks it as a failure.
    if (box[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  return box;
}

std::string ExceptionTypeName(const py::error_already_set& e) {
  return py::str(e.type().attr("__name__"));
}

std::string ExceptionText(const py::error_already_set& e) { return py::str(e.value()); }

// Needs an active exception: a bare throw outside a catch block terminates the process.
void RethrowAsHostError() {
  try {
    throw;
  } catch (py::error_already_set&) {
    throw;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this exception, and the runtime aborts if a handler
    // swallows it.
    throw;
  } catch (...) {
    std::exception_ptr p = std::current_exception();
    // A translator that does not know the exception lets it escape, and whatever escapes becomes
    // the input of the next one. The first to set a host error ends the search.
    for (auto& translator : py::detail::get_internals().registered_exception_translators) {
      try {
        translator(p);
        if (PyErr_Occurred()) throw py::error_already_set();
      } catch (py::error_already_set&) {
        throw;
      } catch (...) {
        p = std::current_exception();
      }
    }
    // pybind11's own exception types carry their host type themselves.
    try {
      std::rethrow_exception(p);
    } catch (py::builtin_exception& e) {
      e.set_error();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    // Moves the error set by the fallback above out of the interpreter and into the C++ exception.
    throw py::error_already_set();
  }
}

// A fraction would be cut toward zero (2.7 gives 2); NaN raises ValueError and an infinity
// OverflowError.
py::object HostIntFromIntegral(double value) {
  PyObject* r = PyLong_FromDouble(value);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// For Py_EQ and Py_NE identity decides first: an object equals itself without its __eq__ being
// called, even a NaN.
bool Compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

// Takes over a new reference; passing a borrowed one would release it once too often.
py::object Checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

Number operator-(const Number& a, const Number& b) {
  return Number(Checked(PyNumber_Subtract(a.value_.ptr(), b.value_.ptr())));
}

Number operator*(const Number& a, const Number& b) {
  return Number(Checked(PyNumber_Multiply(a.value_.ptr(), b.value_.ptr())));
}

bool operator<=(const Number& a, const Number& b) { return Compare(a.value_, b.value_, Py_LE); }
bool operator>=(const Number& a, const Number& b) { return Compare(a.value_, b.value_, Py_GE); }
bool operator>(const Number& a, const Number& b) { return Compare(a.value_, b.value_, Py_GT); }

// Number takes a py::object, so each lazy subscription is resolved on its own line; an error from
// entry[0] leaves entry[1] unread.
NumberPoint NumberPointOf(py::handle entry) {
  Number x(entry[py::int_(0)]);
  Number y(entry[py::int_(1)]);
  return {std::move(x), std::move(y)};
}

// A negative bound becomes 0 instead of counting from the end: on three items, (-1, 5) gives all
// three.
py::object ListSlice(py::handle list, Py_ssize_t begin, Py_ssize_t end) {
  PyObject* slice = PyList_GetSlice(list.ptr(), begin, end);
  if (slice == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(slice);
}

}  // namespace pymivra::host

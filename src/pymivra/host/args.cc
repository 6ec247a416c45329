/*
 * Turns the raw args and kwargs of a host call into one object per parameter, then tests or
 * converts single values. Both binders write into a caller-supplied array whose slots start as
 * null handles, and a null slot means "not bound yet", which is how duplicates, defaults and
 * missing parameters are detected. They differ in the wording of errors and in the order of the
 * checks. The value helpers come after binding; on failure they leave a host error set and throw
 * error_already_set, so they need the GIL.
 */
#include "pymivra/host/args.h"

#include <Python.h>

#include <string>

namespace pymivra::host {

namespace {

std::string JoinMissing(const std::vector<std::string>& names) {
  // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

namespace detail {

// `bound` must hold n_params null objects on entry, since a non-null slot is read as already
// given. On a throw, some slots may be filled.
void Bind(const char* func_name, const Param* params, size_t n_params, const py::args& args,
          const py::kwargs& kwargs, py::object* bound) {
  const size_t n_args = args.size();
  // The host's order: positional arguments are placed, then keyword errors are reported,
  // then a surplus of positional arguments.
  for (size_t i = 0; i < n_args && i < n_params; ++i) {
    // Surplus positional arguments are passed over here and reported only after the keywords have
    // been checked.
    bound[i] = py::reinterpret_borrow<py::object>(args[i]);
  }
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    // n_params is one past the last valid index, so it serves as "no parameter has this name".
    size_t idx = n_params;
    for (size_t i = 0; i < n_params; ++i) {
      if (key == params[i].name) {
        idx = i;
        break;
      }
    }
    if (idx == n_params) {
      throw py::type_error(std::string(func_name) + "() got an unexpected keyword argument '" +
                           key + "'");
    }
    // Keys of a dict are unique, so a filled slot here was filled by position: f(1, a=2) with a as
    // the first parameter.
    if (bound[idx]) {
      throw py::type_error(std::string(func_name) + "() got multiple values for argument '" +
                           key + "'");
    }
    bound[idx] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (n_args > n_params) {
    // With one required and one optional parameter, three arguments give "takes from 1 to 2
    // positional arguments but 3 were given"; without defaults the range collapses to a single
    // number.
    size_t n_required = 0;
    for (size_t i = 0; i < n_params; ++i) {
      if (!params[i].default_value) ++n_required;
    }
    std::string msg = std::string(func_name) + "() takes ";
    if (n_required == n_params) {
      msg += std::to_string(n_params) + " positional argument" + (n_params == 1 ? "" : "s");
    } else {
      msg += "from " + std::to_string(n_required) + " to " + std::to_string(n_params) +
             " positional arguments";
    }
    msg += " but " + std::to_string(n_args) + (n_args == 1 ? " was" : " were") + " given";
    throw py::type_error(msg);
  }
  // Names are gathered before throwing, so that one error lists all the unbound required
  // parameters in declaration order.
  std::vector<std::string> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (!bound[i]) {
      if (params[i].default_value) {
        // This shares the default object rather than copying it, so a mutable default would be
        // seen by each holder of the same Param.
        bound[i] = params[i].default_value;
      } else {
        missing.push_back(params[i].name);
      }
    }
  }
  if (!missing.empty()) {
    throw py::type_error(std::string(func_name) + "() missing " +
                         std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + JoinMissing(missing));
  }
}

// Moves each argument up one place, so that the counts in Bind's messages include self, as they do
// for a host method.
py::args WithSelf(py::handle self, const py::args& args) {
  py::tuple with_self(args.size() + 1);
  with_self[0] = self;
  for (size_t i = 0; i < args.size(); ++i) with_self[i + 1] = args[i];
  return py::args(with_self);
}

}  // namespace detail

void BindNoArgs(const char* func_name, const py::args& args, const py::kwargs& kwargs) {
  // The null pointers are never read, because with zero parameters the loops over them don't run.
  // A keyword fails as unexpected and a positional argument as surplus.
  detail::Bind(func_name, nullptr, 0, args, kwargs, nullptr);
}

std::vector<py::object> BindArgsList(const char* func_name, const std::vector<Param>& params,
                                     const py::args& args, const py::kwargs& kwargs) {
  std::vector<py::object> bound(params.size());
  detail::Bind(func_name, params.data(), params.size(), args, kwargs, bound.data());
  return bound;
}

namespace {

// With one required parameter out of three, four arguments give "takes at most 3 positional
// arguments (4 given)" and none gives "takes at least 1 positional argument (0 given)".
[[noreturn]] void RaiseCountError(const char* func_name, size_t n_required, size_t n_params,
                                  size_t n_given) {
  const bool too_few = n_given < n_required;
  const char* bound = n_required == n_params ? "exactly" : too_few ? "at least" : "at most";
  const size_t n = too_few ? n_required : n_params;
  // The precision of %.8s is just enough for "at least", the longest of the three bounds.
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               func_name, bound, static_cast<Py_ssize_t>(n), n == 1 ? "" : "s",
               static_cast<Py_ssize_t>(n_given));
  throw py::error_already_set();
}

}  // namespace

namespace detail {

// Unlike Bind, this refuses a surplus of positional arguments before it looks at a single keyword.
// `bound` must again arrive with null slots.
void BindCounted(const char* func_name, const Param* params, size_t n_params,
                 const py::args& args, const py::kwargs& kwargs, py::object* bound) {
  size_t n_required = 0;
  for (size_t i = 0; i < n_params; ++i) {
    if (!params[i].default_value) ++n_required;
  }
  const size_t n_args = args.size();
  if (n_args > n_params) RaiseCountError(func_name, n_required, n_params, n_args);
  for (size_t i = 0; i < n_args; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    // This test must precede the name search, because PyUnicode_CompareWithASCIIString requires a
    // str object.
    if (!PyUnicode_Check(item.first.ptr())) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func_name);
      throw py::error_already_set();
    }
    size_t idx = n_params;
    for (size_t i = 0; i < n_params; ++i) {
      if (PyUnicode_CompareWithASCIIString(item.first.ptr(), params[i].name) == 0) {
        idx = i;
        break;
      }
    }
    if (idx == n_params) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_name,
                   item.first.ptr());
      throw py::error_already_set();
    }
    if (bound[idx]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   func_name, item.first.ptr());
      throw py::error_already_set();
    }
    bound[idx] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (size_t i = 0; i < n_params; ++i) {
    if (bound[i]) continue;
    // The index stands in for the count given. If the first parameter is required and only the
    // second was passed, by keyword, the message says 0 given. Required parameters must precede
    // optional ones for the "too few" wording to be chosen.
    if (!params[i].default_value) RaiseCountError(func_name, n_required, n_params, i);
    bound[i] = params[i].default_value;
  }
}

}  // namespace detail

std::string TypeName(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void RaiseArgTypeError(const char* param, const char* expected, py::handle got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, expected, Py_TYPE(got.ptr())->tp_name);
  throw py::error_already_set();
}

void RequireExactList(py::handle obj, const char* param, bool allow_none) {
  if (allow_none && obj.is_none()) return;
  if (!PyList_CheckExact(obj.ptr())) RaiseArgTypeError(param, "list", obj);
}

void RequireExactStr(py::handle obj, const char* param, bool allow_none) {
  if (allow_none && obj.is_none()) return;
  if (!PyUnicode_CheckExact(obj.ptr())) RaiseArgTypeError(param, "str", obj);
}

void RequireExactTuple(py::handle obj, const char* param, bool allow_none) {
  if (allow_none && obj.is_none()) return;
  if (!PyTuple_CheckExact(obj.ptr())) RaiseArgTypeError(param, "tuple", obj);
}

void RequireExactDict(py::handle obj, const char* param, bool allow_none) {
  if (allow_none && obj.is_none()) return;
  if (!PyDict_CheckExact(obj.ptr())) RaiseArgTypeError(param, "dict", obj);
}

py::object ArgInt(py::handle obj, const char* param) {
  // The exact test lets True through to PyNumber_Long, which returns the plain int 1.
  if (PyLong_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  // Without this test PyNumber_Long would parse text, so the string "12" would be accepted as 12.
  if (!PyNumber_Check(obj.ptr())) RaiseArgTypeError(param, "int", obj);
  PyObject* r = PyNumber_Long(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

int64_t ArgInt64(py::handle obj, const char* param) {
  py::object v = ArgInt(obj, param);
  long long r = PyLong_AsLongLong(v.ptr());
  // -1 is also a legitimate value, so only a pending host error tells failure apart from it.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

double ArgFloat(py::handle obj, const char* param) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  // Accepts types that offer a float or an index conversion, even if they derive from neither
  // float nor int; a str has neither and is refused.
  PyNumberMethods* nb = Py_TYPE(obj.ptr())->tp_as_number;
  const bool is_number = PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                         (nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr));
  if (!is_number) RaiseArgTypeError(param, "float", obj);
  // An int too large for a double fails here with the host's OverflowError.
  double d = PyFloat_AsDouble(obj.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object HostInt(py::handle obj) {
  // There is no number test as in ArgInt, so numeric text such as "12" converts too.
  PyObject* r = PyNumber_Long(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

int64_t HostInt64(py::handle obj) {
  PyObject* r = PyNumber_Long(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  long long v = PyLong_AsLongLong(r);
  // The temporary int is released before the error test, so the throwing path doesn't leak it.
  Py_DECREF(r);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double HostFloat(py::handle obj) {
  PyObject* r = PyNumber_Float(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  // The unchecked macro is valid because a successful PyNumber_Float yields a float object.
  double v = PyFloat_AS_DOUBLE(r);
  Py_DECREF(r);
  return v;
}

bool Truthy(py::handle obj) {
  // A negative result means the truth test itself raised, as it does for a numpy array of several
  // elements.
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace pymivra::host

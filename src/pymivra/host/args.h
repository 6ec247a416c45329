// Argument binding and type tests of the host-callable functions.
//
// Host functions are bound as f(*args, **kwargs) and bind their parameters here, so that a
// wrong argument count or keyword raises the host's TypeError in its standard wording, and a
// refused type raises "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
//
// How to bind a function (an area's binding folder, e.g. src/pymivra/candidates/):
//   - register_<area>.cc holds the area's registration hook (declared in pymivra/registry.h)
//     and its m.def / cls.def lines, nothing else; the binding functions sit in topic files
//     beside it, namespace pymivra, with the area's header declaring them.
//   - A binding function takes (py::args args, py::kwargs kwargs) and names its parameters:
//       py::object ScoreSet(py::args args, py::kwargs kwargs) {
//         auto [frame, keypoints, t] =
//             host::BindArgs("score_set", {"frame", "keypoints", Param("t", py::int_(100))},
//                            args, kwargs);
//         host::RequireExactList(keypoints, "keypoints");
//         ...
//     (BindMethodArgs for a method whose self arrives apart; BindArgsCounted for the other
//     wording of count errors; ArgInt/ArgFloat for a parameter declared as a number.)
//   - Host values are read once, under the GIL, at the start: keypoint lists through
//     host/keypoints.h (the one reader: strong references and bounds checks against lists
//     that host code changes during the call), arrays through host/arrays.h (as cv2 converts
//     them; keep HostMat::owner alive while the Mat is used), the template state through
//     TakeTemplateSnapshot() (pymivra/records/template_state.h), module state through
//     host/module_state.h. Never keep a borrowed item or a list length across host code.
//   - Rules, constants and messages are the core's: a binding calls them and restates none.
//     A rule that must keep the host's arithmetic (numpy scalars, big ints) is a core template
//     over the number type, run here on host::Number (host/objects.h).
//   - The core work then runs without the GIL: { host::WithoutGil release; ... }
//     (host/interpreter_exit.h; never py::gil_scoped_release, which the exit cannot see). The
//     core throws C++ exceptions (mivra/util/errors.h, cv::Exception); the translator of
//     host/errors.h turns them into the host exceptions of the same name and text, so a
//     binding lets them propagate.
//   - Printing and logging: the core's PrintLine/Log reach the host's sys.stdout and the
//     module logger through host/output.h from any thread (the GIL is taken for the write
//     only), one whole line per write; a binding prints with host::Print.
//   - The result is built under the GIL again (host/arrays.h MatToHost, py::int_, ...).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pymivra::host {

namespace py = pybind11;

struct Param {
  const char* name;
  py::object default_value;  // a null handle marks a required parameter

  Param(const char* n) : name(n) {}  // NOLINT: required parameter
  Param(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
};

// A default value of None.
inline py::object None() { return py::none(); }

// Binds args/kwargs to params like a host def would and returns one object per parameter,
// in order, so that a binding names them:
//   auto [image, mask] = host::BindArgs("f", {"image", Param("mask", host::None())}, args, kwargs);
// `func_name` is used in the messages ("f() takes 1 positional argument but 2 were given";
// for a method pass "Class.method" and include "self" as the first parameter). The names must
// outlive the call (string literals).
template <size_t N>
std::array<py::object, N> BindArgs(const char* func_name, const Param (&params)[N],
                                   const py::args& args, const py::kwargs& kwargs);

// BindArgs for a method whose `self` arrives apart from `args` (an initialiser, a method
// added to a host class): `self` is counted as the first positional argument, and `params`
// starts with "self".
template <size_t N>
std::array<py::object, N> BindMethodArgs(const char* func_name, const Param (&params)[N],
                                         py::handle self, const py::args& args,
                                         const py::kwargs& kwargs);

// The same binding with the other family of wording the system uses for some functions:
// a count outside the bounds raises "%.200s() takes %.8s %zd positional argument%.1s (%zd
// given)" ("at least" with the number of required parameters, "at most" with the number of
// parameters, "exactly" when they are equal); keyword errors ("%s() got multiple values for
// keyword argument '%U'", "%s() got an unexpected keyword argument '%U'", "%.200s()
// keywords must be strings") are raised in the order of the keywords, before the test for
// an unbound required parameter, which reports the position of the first one unbound as
// the number given.
template <size_t N>
std::array<py::object, N> BindArgsCounted(const char* func_name, const Param (&params)[N],
                                          const py::args& args, const py::kwargs& kwargs);

// BindArgs for a function without parameters (any argument is refused as a def would).
void BindNoArgs(const char* func_name, const py::args& args, const py::kwargs& kwargs);

// BindArgs over a parameter list known only at run time (the host helpers' test module).
std::vector<py::object> BindArgsList(const char* func_name, const std::vector<Param>& params,
                                     const py::args& args, const py::kwargs& kwargs);

// Raises TypeError "Argument '<param>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void RaiseArgTypeError(const char* param, const char* expected, py::handle got);

// Exact type tests (subclasses refused). `allow_none` also accepts None.
void RequireExactList(py::handle obj, const char* param, bool allow_none = false);
void RequireExactStr(py::handle obj, const char* param, bool allow_none = false);
void RequireExactTuple(py::handle obj, const char* param, bool allow_none = false);
void RequireExactDict(py::handle obj, const char* param, bool allow_none = false);

// A parameter declared as int: a host int is returned unchanged; any other value that passes
// the host's number test (PyNumber_Check: integer, index or float conversion, or a complex)
// goes through the host's int() (floats truncate toward zero; NaN, infinity and complex raise
// the host's own errors); any other value raises the argument TypeError with "int".
py::object ArgInt(py::handle obj, const char* param);
// ArgInt as a C++ value (OverflowError beyond int64).
int64_t ArgInt64(py::handle obj, const char* param);

// A parameter declared as float: anything the host's float() accepts as a number.
double ArgFloat(py::handle obj, const char* param);

// The host's int() of any object (no argument check): a host int, or the host's error.
py::object HostInt(py::handle obj);
// The host's int() of any object (no argument check), as a C++ value.
int64_t HostInt64(py::handle obj);
// The host's float() of any object, as a C++ value.
double HostFloat(py::handle obj);

// Truth value of the host.
bool Truthy(py::handle obj);

// Name of an object's type, as the host prints it (Py_TYPE(obj)->tp_name).
std::string TypeName(py::handle obj);

// ---- implementation of the fixed-size binders ----

namespace detail {
using Binder = void (*)(const char* func_name, const Param* params, size_t n,
                        const py::args& args, const py::kwargs& kwargs, py::object* out);
void Bind(const char* func_name, const Param* params, size_t n, const py::args& args,
          const py::kwargs& kwargs, py::object* out);
void BindCounted(const char* func_name, const Param* params, size_t n, const py::args& args,
                 const py::kwargs& kwargs, py::object* out);
py::args WithSelf(py::handle self, const py::args& args);

template <size_t N>
std::array<py::object, N> BindWith(Binder bind, const char* func_name, const Param (&params)[N],
                                   const py::args& args, const py::kwargs& kwargs) {
  std::array<py::object, N> out;
  bind(func_name, params, N, args, kwargs, out.data());
  return out;
}
}  // namespace detail

template <size_t N>
std::array<py::object, N> BindArgs(const char* func_name, const Param (&params)[N],
                                   const py::args& args, const py::kwargs& kwargs) {
  return detail::BindWith(detail::Bind, func_name, params, args, kwargs);
}

template <size_t N>
std::array<py::object, N> BindMethodArgs(const char* func_name, const Param (&params)[N],
                                         py::handle self, const py::args& args,
                                         const py::kwargs& kwargs) {
  return BindArgs(func_name, params, detail::WithSelf(self, args), kwargs);
}

template <size_t N>
std::array<py::object, N> BindArgsCounted(const char* func_name, const Param (&params)[N],
                                          const py::args& args, const py::kwargs& kwargs) {
  return detail::BindWith(detail::BindCounted, func_name, params, args, kwargs);
}

}  // namespace pymivra::host

// Test-only extension `_mivra_host_test`: exposes the host helpers one by one so that
// tests/host can check them with tables of host values. Not part of the module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <thread>
#include <vector>

#include "mivra/util/errors.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/util/interruption.h"
#include "mivra/util/output.h"
#include "pymivra/host/host_access.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/records/template_state.h"

namespace py = pybind11;
namespace host = pymivra::host;

namespace {

// Parameters as (name,) for a required one or (name, default).
std::vector<host::Param> ParamsFromHost(const py::list& spec) {
  std::vector<host::Param> params;
  for (py::handle item : spec) {
    auto t = py::reinterpret_borrow<py::tuple>(item);
    // The names must outlive the call: keep them in a static pool.
    static std::vector<std::unique_ptr<std::string>> names;
    // Each string sits in its own allocation because a growing vector moves its elements: a short
    // string stored in place would move its characters and leave earlier c_str() pointers
    // dangling.
    names.push_back(std::make_unique<std::string>(t[0].cast<std::string>()));
    // The tuple's length decides, not the value: ("a",) is required, while ("a", None) is optional
    // with None as its default.
    if (t.size() == 1) {
      params.emplace_back(names.back()->c_str());
    } else {
      params.emplace_back(names.back()->c_str(), py::reinterpret_borrow<py::object>(t[1]));
    }
  }
  return params;
}

// Throws on every path, which catch_core_exception relies on. Besides the core's own types, "cv"
// throws through OpenCV's error macro and "builtin" throws a pybind11 exception, so that errors
// from outside the core are covered too.
void RaiseCore(const std::string& kind, const std::string& message) {
  if (kind == "InvalidMask") throw mivra::InvalidMask(message);
  if (kind == "ValueError") throw mivra::ValueError(message);
  if (kind == "TypeError") throw mivra::TypeError(message);
  if (kind == "IndexError") throw mivra::IndexError(message);
  if (kind == "KeyError") throw mivra::KeyError(message);
  if (kind == "OverflowError") throw mivra::OverflowError(message);
  if (kind == "ZeroDivisionError") throw mivra::ZeroDivisionError(message);
  if (kind == "RuntimeError") throw mivra::RuntimeError(message);
  if (kind == "cv") CV_Error(cv::Error::StsBadArg, message);
  if (kind == "builtin") throw py::value_error(message);
  // An unknown kind ends as a std::logic_error, a type the translator has no clause for.
  throw std::logic_error(message);
}

}  // namespace

PYBIND11_MODULE(_mivra_host_test, m) {
  // Tests call this before the helpers that depend on the module. The InvalidMask class is set
  // before the translator that reads it is registered, and a module without that attribute fails
  // here with the host's AttributeError. A repeated call replaces the class but does not add a
  // second translator.
  m.def("use_module", [](py::module_ module) {
    host::SetModule(module);
    host::SetInvalidMaskType(module.attr("InvalidMask"));
    host::RegisterExceptionTranslator();
    host::InstallCoreOutputSinks();
  });
  m.def("bind_args", [](const std::string& name, const py::list& spec, py::args args,
                        py::kwargs kwargs) {
    // The name is kept for the life of the process, in the same way as the parameter names in
    // ParamsFromHost.
    static std::vector<std::unique_ptr<std::string>> names;
    names.push_back(std::make_unique<std::string>(name));
    return host::BindArgsList(names.back()->c_str(), ParamsFromHost(spec), args, kwargs);
  });
  m.def("require_exact", [](const std::string& kind, py::object obj, const std::string& param,
                            bool allow_none) {
    // A kind other than these four matches no line and returns None without checking anything,
    // just as a successful check does, so a misspelt kind in a test would pass.
    if (kind == "list") host::RequireExactList(obj, param.c_str(), allow_none);
    if (kind == "str") host::RequireExactStr(obj, param.c_str(), allow_none);
    if (kind == "tuple") host::RequireExactTuple(obj, param.c_str(), allow_none);
    if (kind == "dict") host::RequireExactDict(obj, param.c_str(), allow_none);
  });
  m.def("arg_int", [](py::object obj) { return host::ArgInt(obj, "value"); });
  m.def("arg_int64", [](py::object obj) { return host::ArgInt64(obj, "value"); });
  m.def("arg_float", [](py::object obj) { return host::ArgFloat(obj, "value"); });
  m.def("host_int64", [](py::object obj) { return host::HostInt64(obj); });
  m.def("host_float", [](py::object obj) { return host::HostFloat(obj); });
  m.def("truthy", [](py::object obj) { return host::Truthy(obj); });
  m.def("unpack_pair", [](py::object entry) {
    auto [x, y] = host::UnpackPair(entry);
    return py::make_tuple(x, y);
  });
  m.def("is_missing_point", [](py::object x, py::object y) { return host::IsMissingPoint(x, y); });
  m.def("score_to_host", [](double value, bool integer_zero) {
    // With integer_zero set, `value` is ignored: (5.0, True) still converts the integer zero.
    return host::ScoreToHost(integer_zero ? mivra::Score::IntegerZero() : mivra::Score::Float(value));
  });
  m.def("raise_core", &RaiseCore);
  // (type name, text) of what `body` raised when it is of the Exception family, else None.
  m.def("catch_exception_family", [](py::object body) -> py::object {
    // An error raised by the host callable arrives here as py::error_already_set. One outside the
    // Exception family is not returned but goes on to the test.
    auto caught = host::CatchExceptionFamily([&] { body(); });
    if (!caught) return py::none();
    return py::make_tuple(host::ExceptionTypeName(*caught), host::ExceptionText(*caught));
  });
  m.def("catch_core_exception", [](const std::string& kind, const std::string& message) -> py::object {
    // The result is dereferenced without a test for empty, which holds only because RaiseCore
    // cannot return normally.
    auto caught = host::CatchExceptionFamily([&] { RaiseCore(kind, message); });
    return py::make_tuple(host::ExceptionTypeName(*caught), host::ExceptionText(*caught));
  });
  m.def("print_line", [](const std::string& line) { host::Print(line); });
  // Host access inside a NoHostCode scope: "refused", or "entered" when it was let through.
  m.def("host_access_inside_no_host_code", [] {
    // The bar must be in place before HostAccess is built: its gate is the first member, so it
    // throws before the GIL member is constructed.
    mivra::NoHostCode barred;
    try {
      host::HostAccess access;
      return "entered";
    } catch (const mivra::HostCodeRefused&) {
      return "refused";
    }
  });
  // Each of `n_threads` worker threads prints its lines (through the host or through the
  // core's sink) and logs them, while the calling thread waits without the GIL.
  m.def("print_from_threads", [](const std::vector<std::string>& lines, int n_threads, bool core) {
    // Workers need the GIL to reach the host. If this thread kept it while it waits in join,
    // neither side could go on. The destructor takes it back after the last join.
    host::WithoutGil release;
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; ++t) {
      // `t` is copied because the loop goes on changing it. `lines` can be a reference because
      // every thread is joined before the function returns.
      threads.emplace_back([&lines, t, core] {
        for (const std::string& line : lines) {
          // The thread number makes each output line traceable: line "a" with two threads gives "a
          // 0" and "a 1", in no fixed order.
          const std::string text = line + " " + std::to_string(t);
          if (core) {
            mivra::PrintLine(text);
            mivra::Log(mivra::LogLevel::kWarning, text);
          } else {
            host::Print(text);
            host::LogWarning(text);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  m.def("draw_pitch_template", [] { return host::MatToHost(mivra::DrawPitchTemplate()); });
  m.def("template_snapshot", [] {
    // `snap` stays alive to the end of the function, so the image's owner still holds its data
    // when the pointers are compared below.
    pymivra::HostTemplateSnapshot snap = pymivra::TakeTemplateSnapshot();
    const auto& s = snap.state;
    py::list keypoints;
    for (const auto& p : s.keypoints) keypoints.append(py::make_tuple(p.x, p.y));
    py::dict out;
    out["keypoints_loaded"] = s.keypoints_loaded;
    out["keypoints"] = keypoints;
    out["image_loaded"] = s.image_loaded();
    out["image_shape"] = py::make_tuple(s.image.rows, s.image.cols, s.image.channels());
    // True only when the Mat points at the first byte of its owner's array, which shows that no
    // copy was made. The null test keeps an absent image from counting as shared. The owner is
    // taken to be a numpy array without a check, since reinterpret_borrow does not verify the
    // type.
    out["image_shares_memory"] =
        snap.image.owner && !snap.image.owner.is_none() && s.image.data != nullptr &&
        s.image.data == static_cast<const unsigned char*>(
                            py::reinterpret_borrow<py::array>(snap.image.owner).data());
    out["max_x"] = s.max_x;
    out["max_y"] = s.max_y;
    return out;
  });
}

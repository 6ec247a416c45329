// Weight files are read as tensors only: torch.load with weights_only=True refuses every
// pickled global outside tensors and plain containers, so nothing in a file runs.
#include <cxxabi.h>
#include <cstring>
#include <string>

#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/objects.h"
#include "pymivra/network/network.h"

namespace pymivra {

namespace {

[[noreturn]] void Refuse(py::handle path, const std::string& why) {
  throw py::value_error("weight file " + py::repr(path).cast<std::string>() + " " + why);
}

// What torch.save writes first: a zip archive's first record, or (the legacy format) the
// pickled magic number.
bool HasWeightFileHeader(py::handle path) {
  static const char kZip[] = "PK\x03\x04";
  static const char kLegacy[] =
      "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19\x2e";
  std::string head;
  try {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    try {
      head = py::bytes(file.attr("read")(sizeof(kLegacy) - 1));
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: no host code runs on it
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    return false;
  }
  return head.compare(0, sizeof(kZip) - 1, kZip) == 0 ||
         head == std::string(kLegacy, sizeof(kLegacy) - 1);
}

// The restricted reader's refusals of what a readable file holds (a class, a call, an object
// it may not build); its other errors come from bytes it cannot parse.
bool RefusesContent(const std::string& detail) {
  static const char* const kRefusals[] = {
      "Unsupported class ",          "Trying to instantiate unsupported class ",
      "Trying to call reduce for ",  "Can only build ",
      "Can only append to lists",    "Can only extend lists",
      "Only persistent_load of storage", "persistent_load id must be "};
  for (const char* refusal : kRefusals) {
    if (detail.compare(0, std::strlen(refusal), refusal) == 0) return true;
  }
  return false;
}

// A failed torch.load in the words of what went wrong: a readable weight file that holds
// other objects, or a file that is no readable weight file at all (random bytes, a truncated
// or damaged archive, another format). Other failures (a missing file, a device that cannot
// take the tensors) propagate as they are.
[[noreturn]] void RefuseFailedLoad(py::handle path, py::error_already_set& e) {
  if (!host::IsExceptionFamily(e) || e.matches(PyExc_OSError)) throw;
  const bool unpickling = e.matches(py::module_::import("pickle").attr("UnpicklingError"));
  std::string detail = host::ExceptionText(e);
  const size_t at = detail.find("WeightsUnpickler error: ");
  if (unpickling && at != std::string::npos) {
    // torch's text suggests retrying without the restriction; say plainly what happened.
    detail = detail.substr(at + std::strlen("WeightsUnpickler error: "));
  } else {
    detail = host::ExceptionTypeName(e) + (detail.empty() ? "" : ": " + detail);
  }
  if (HasWeightFileHeader(path)) {
    if (unpickling && RefusesContent(detail)) {
      Refuse(path, "holds objects other than tensors and was refused unread (" + detail + ")");
    }
    const bool damaged = unpickling || e.matches(PyExc_EOFError) ||
                         (e.matches(PyExc_RuntimeError) &&
                          host::ExceptionText(e).rfind("PytorchStreamReader", 0) == 0);
    if (!damaged) throw;
  }
  Refuse(path, "is not a readable weight file (" + detail + ")");
}

}  // namespace

py::object ReadWeightFile(py::handle path, py::handle map_location) {
  py::module_ torch = py::module_::import("torch");
  py::object loaded;
  try {
    loaded = torch.attr("load")(path, py::arg("map_location") = map_location,
                                py::arg("weights_only") = true);
  } catch (py::error_already_set& e) {
    RefuseFailedLoad(path, e);
  }
  py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
  py::object tensor_type = torch.attr("Tensor");
  if (!py::isinstance(loaded, mapping_type)) {
    Refuse(path, "is not a mapping of names to tensors (it holds a " + host::TypeName(loaded) +
                     ")");
  }
  py::dict out;
  for (auto item : loaded.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(pair[0]) || !py::isinstance(pair[1], tensor_type)) {
      Refuse(path, "is not a mapping of names to tensors (entry " +
                       py::repr(pair[0]).cast<std::string>() + " holds a " +
                       host::TypeName(pair[1]) + ")");
    }
    out[pair[0]] = pair[1];
  }
  return std::move(out);
}

}  // namespace pymivra

// Weight files are read as tensors only: torch.load with weights_only=True refuses every
// pickled global outside tensors and plain containers, so nothing in a file runs.
#include <string>

#include "pymivra/host/args.h"
#include "pymivra/network/network.h"

namespace pymivra {

namespace {

[[noreturn]] void Refuse(py::handle path, const std::string& why) {
  throw py::value_error("weight file " + py::repr(path).cast<std::string>() + " " + why);
}

}  // namespace

py::object ReadWeightFile(py::handle path, py::handle map_location) {
  py::module_ torch = py::module_::import("torch");
  py::object pickle_error = py::module_::import("pickle").attr("UnpicklingError");
  py::object loaded;
  try {
    loaded = torch.attr("load")(path, py::arg("map_location") = map_location,
                                py::arg("weights_only") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(pickle_error)) throw;
    // torch's text suggests retrying without the restriction; say plainly what happened.
    std::string detail = py::str(e.value()).cast<std::string>();
    const size_t at = detail.find("WeightsUnpickler error: ");
    detail = at == std::string::npos ? "" : " (" + detail.substr(at + 24) + ")";
    Refuse(path, "holds objects other than tensors and was refused unread" + detail);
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

// The text form of a Mivra object: the status report after a construction that ran to its
// end, the stored failure text otherwise.
#include <string>

#include "pymivra/host/args.h"
#include "pymivra/host/module_state.h"
#include "pymivra/miner/miner.h"

namespace pymivra {

namespace {

std::string TypeNameOf(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

py::object StatusText(py::handle self) {
  py::object health = self.attr("health");
  py::str healthy("healthy");
  const int equal = PyObject_RichCompareBool(health.ptr(), healthy.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  if (equal == 0) return health;  // the host refuses it unless it is text
  const std::string health_text = py::str(self.attr("health"));
  const std::string bbox_name = TypeNameOf(self.attr("bbox_model"));
  const std::string network_name = TypeNameOf(self.attr("keypoints_model"));
  const std::string cpu_count = py::str(host::ModuleAttr("cpu_count")());
  py::object current = host::ModuleAttr("psutil").attr("cpu_freq")().attr("current");
  py::object ghz = py::reinterpret_steal<py::object>(
      PyNumber_TrueDivide(current.ptr(), py::int_(1000).ptr()));
  if (!ghz) throw py::error_already_set();
  const std::string speed = py::str(py::module_::import("builtins").attr("format")(ghz, ".2f"));
  return py::str("health: " + health_text + "\nBBox Model: " + bbox_name +
                 "\nKeypoints Model: " + network_name + "\nCPU Count: " + cpu_count +
                 "\nCPU Speed: " + speed + " GHz");
}

}  // namespace

py::object MivraRepr(py::args args, py::kwargs kwargs) {
  auto [self] = host::BindArgs("Mivra.__repr__", {"self"}, args, kwargs);
  return StatusText(self);
}

}  // namespace pymivra

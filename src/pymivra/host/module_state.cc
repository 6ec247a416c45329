#include "pymivra/host/module_state.h"

namespace pymivra::host {

namespace {
PyObject* g_module = nullptr;  // borrowed; the module lives for the process
}

py::module_ Module() { return py::reinterpret_borrow<py::module_>(g_module); }

void SetModule(py::handle module) { g_module = module.ptr(); }

py::object ModuleAttr(const char* name) { return Module().attr(name); }

void SetModuleAttr(const char* name, py::handle value) { Module().attr(name) = value; }

}  // namespace pymivra::host

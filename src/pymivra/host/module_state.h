// The module object and its dictionary, where the module state lives. Bindings read state
// at the start of a call (a snapshot under the GIL) and write it back there.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra::host {

namespace py = pybind11;

// The loaded module object (valid once start-up has begun).
py::module_ Module();
void SetModule(py::handle module);

// Reads a module attribute at call time; raises the host's NameError-like AttributeError
// when absent.
py::object ModuleAttr(const char* name);
void SetModuleAttr(const char* name, py::handle value);

}  // namespace pymivra::host

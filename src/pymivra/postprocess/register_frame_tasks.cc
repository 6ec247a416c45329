#include "pymivra/registry.h"

namespace pymivra {

void RegisterFrameTasks(py::module_& m) { (void)m; }

}  // namespace pymivra

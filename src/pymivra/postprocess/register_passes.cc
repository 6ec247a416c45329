#include "pymivra/registry.h"

namespace pymivra {

void RegisterPasses(py::module_& m) { (void)m; }

}  // namespace pymivra

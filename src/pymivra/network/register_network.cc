#include "pymivra/registry.h"

namespace pymivra {

void RegisterNetwork(py::module_& m) { (void)m; }

}  // namespace pymivra

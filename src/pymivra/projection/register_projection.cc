#include "pymivra/registry.h"

namespace pymivra {

void RegisterProjection(py::module_& m) { (void)m; }

}  // namespace pymivra

#include "pymivra/registry.h"

namespace pymivra {

void RegisterAccelerated(py::module_& m) { (void)m; }

}  // namespace pymivra

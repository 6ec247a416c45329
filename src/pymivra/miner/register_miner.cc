#include "pymivra/registry.h"

namespace pymivra {

void RegisterMiner(py::module_& m) { (void)m; }

}  // namespace pymivra

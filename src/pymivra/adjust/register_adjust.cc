#include "pymivra/registry.h"

namespace pymivra {

void RegisterAdjust(py::module_& m) { (void)m; }

}  // namespace pymivra

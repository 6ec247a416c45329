#include "pymivra/registry.h"

namespace pymivra {

void RegisterDuplicates(py::module_& m) { (void)m; }

}  // namespace pymivra

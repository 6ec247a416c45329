#include "pymivra/registry.h"

namespace pymivra {

void RegisterSparse(py::module_& m) { (void)m; }

}  // namespace pymivra

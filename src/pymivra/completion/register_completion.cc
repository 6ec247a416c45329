#include "pymivra/registry.h"

namespace pymivra {

void RegisterCompletion(py::module_& m) { (void)m; }

}  // namespace pymivra

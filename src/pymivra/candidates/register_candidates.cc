#include "pymivra/registry.h"

namespace pymivra {

void RegisterCandidates(py::module_& m) { (void)m; }

}  // namespace pymivra

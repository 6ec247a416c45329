#include "pymivra/network/network.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterNetwork(py::module_& m) {
  RegisterConstantsAndBlocks(m);
  RegisterNetworkClass(m);
  RegisterNetworkFunctions(m);
}

}  // namespace pymivra

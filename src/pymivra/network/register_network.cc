#include "pymivra/network/network.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterNetwork(py::module_& m) {
  network::RegisterConstantsAndBlocks(m);
  network::RegisterNetworkClass(m);
  network::RegisterNetworkFunctions(m);
}

}  // namespace pymivra

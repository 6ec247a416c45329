// The team methods of the host class Mivra (declared in miner/miner.h).
#pragma once

#include <pybind11/pybind11.h>

#include "pymivra/miner/miner.h"

namespace pymivra {

namespace py = pybind11;

// The team classification pass of one batch: a dict from offset + i to frame i's boxes.
py::dict TeamClassify(py::handle self, py::handle detection_results, py::handle decoded_images,
                      py::handle offset);

void RegisterTeamMethods(MivraClass& cls);

}  // namespace pymivra

// The team methods of the host class Mivra (declared in miner/miner.h).
#pragma once

#include <pybind11/pybind11.h>

#include "pymivra/miner/miner.h"

namespace pymivra {

namespace py = pybind11;

// The team classification pass of one batch: a dict from offset + i to frame i's boxes.
py::dict TeamClassify(py::handle self, py::handle detection_results, py::handle decoded_images,
                      py::handle offset);

// The methods, bound as f(*args, **kwargs) (register_team.cc).
py::dict TeamClassifyMethod(py::args args, py::kwargs kwargs);
py::object CalculateIou(py::args args, py::kwargs kwargs);
py::object FindBestMatch(py::args args, py::kwargs kwargs);
py::object ExtractJerseyRegion(py::args args, py::kwargs kwargs);
py::object ExtractColorSignature(py::args args, py::kwargs kwargs);
py::object GetSpatialPosition(py::args args, py::kwargs kwargs);

// Adds the team methods to the Mivra class (called by the miner's registration).
void RegisterTeamMethods(MivraClass& cls);

}  // namespace pymivra

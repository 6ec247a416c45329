// Helpers shared by the files of the records binding folder.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/records/pitch.h"

namespace pymivra {

namespace py = pybind11;

// A pitch table as the host sees it: a list of (x, y) tuples of ints.
py::list PitchTableToHost(const mivra::PitchTable& table);

// convert_keypoints_to_val_format.
void RegisterKeypointConversion(py::module_& m);

}  // namespace pymivra

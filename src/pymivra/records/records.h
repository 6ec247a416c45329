// The records bindings (bound in register_records.cc) and helpers their files share.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/records/pitch.h"

namespace pymivra {

namespace py = pybind11;

// A pitch table as the host sees it: a list of (x, y) tuples of ints.
py::list PitchTableToHost(const mivra::PitchTable& table);

// The module functions, bound as f(*args, **kwargs): keypoint_format.cc and
// template_state.cc.
py::object ConvertKeypointsToValFormatArgs(const py::args& args, const py::kwargs& kwargs);
py::object LoadTemplateFromFileArgs(const py::args& args, const py::kwargs& kwargs);
void OptimizeOpenCvThreadingArgs(const py::args& args, const py::kwargs& kwargs);
void InitializeTemplateVariablesArgs(const py::args& args, const py::kwargs& kwargs);

}  // namespace pymivra

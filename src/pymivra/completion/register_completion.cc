// Keypoint completion on the module.
#include <pybind11/pybind11.h>

#include "pymivra/completion/completion.h"
#include "pymivra/registry.h"

namespace pymivra {

namespace {

// The frame sizes described here are checked as numbers by the binding but leave the result
// unchanged. The leading newline and the indentation are part of the text that the host shows.
const char* const kCalculateMissingKeypointsDoc =
    "\n"
    "    Calculate missing keypoint coordinates for multiple cases:\n"
    "    1. Given keypoints 14, 15, 16 (and possibly 17), and either 31 or 32,\n"
    "    calculate the missing center circle point (32 or 31).\n"
    "    2. Given three or four of keypoints 18, 19, 20, 21 and any of 22-30,\n"
    "       calculate missing keypoint positions (like 22 or others) to prevent warping "
    "failures.\n"
    "    \n"
    "    Args:\n"
    "        keypoints: List of 32 keypoints (some may be (0,0) if missing)\n"
    "        frame_width: Optional frame width for validation\n"
    "        frame_height: Optional frame height for validation\n"
    "    \n"
    "    Returns:\n"
    "        Updated list of 32 keypoints with calculated missing keypoints filled in\n"
    "    ";

}  // namespace

// Has to run while the module object is being built.
void RegisterCompletion(py::module_& m) {
  // The binding takes raw args and kwargs, so pybind11 itself rejects no argument count or
  // keyword; BindArgsCounted inside the binding raises those errors.
  m.def("calculate_missing_keypoints", &CalculateMissingKeypoints, kCalculateMissingKeypointsDoc);
}

}  // namespace pymivra

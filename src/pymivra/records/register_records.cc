// Records, pitch constants, OpenCV aliases and the logger.
#include <pybind11/pybind11.h>

#include "pymivra/host/errors.h"
#include "pymivra/host/output.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterRecords(py::module_& m) {
  // Exception translation and output sinks are installed with the first definitions.
  host::RegisterExceptionTranslator();
  host::InstallCoreOutputSinks();
  py::options options;
  options.disable_function_signatures();
  (void)m;
}

void RegisterAliasesAndLogger(py::module_& m) {
  py::module_ cv2 = m.attr("cv2");
  for (const char* name :
       {"bitwise_not", "bitwise_or", "bitwise_and", "findHomography", "warpPerspective",
        "cvtColor", "COLOR_BGR2GRAY", "threshold", "THRESH_BINARY", "getStructuringElement",
        "MORPH_RECT", "MORPH_TOPHAT", "GaussianBlur", "morphologyEx", "Canny",
        "connectedComponents", "perspectiveTransform", "RETR_EXTERNAL", "CHAIN_APPROX_SIMPLE",
        "findContours", "boundingRect", "dilate"}) {
    m.attr(name) = cv2.attr(name);
  }
  m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
}

void RegisterPitchConstants(py::module_& m) { (void)m; }

void RegisterTemplateState(py::module_& m) { (void)m; }

}  // namespace pymivra

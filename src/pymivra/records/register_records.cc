// Records, pitch constants, OpenCV aliases and the logger.
#include <pybind11/pybind11.h>

#include "mivra/records/pitch.h"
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

namespace {
py::list PitchTableToHost(const mivra::PitchTable& table) {
  py::list out;
  for (const auto& p : table) out.append(py::make_tuple(p.x, p.y));
  return out;
}
}  // namespace

void RegisterPitchConstants(py::module_& m) {
  m.attr("TEMPLATE_KEYPOINTS") = PitchTableToHost(mivra::TemplateKeypoints());
  m.attr("INDEX_KEYPOINT_CORNER_BOTTOM_LEFT") = mivra::kCornerBottomLeft;
  m.attr("INDEX_KEYPOINT_CORNER_BOTTOM_RIGHT") = mivra::kCornerBottomRight;
  m.attr("INDEX_KEYPOINT_CORNER_TOP_LEFT") = mivra::kCornerTopLeft;
  m.attr("INDEX_KEYPOINT_CORNER_TOP_RIGHT") = mivra::kCornerTopRight;
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Exception raised when mask validation fails.";
  py::object invalid_mask =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
          "InvalidMask", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)), ns);
  m.attr("InvalidMask") = invalid_mask;
  host::SetInvalidMaskType(invalid_mask);
}

void RegisterTemplateState(py::module_& m) {
  m.attr("FOOTBALL_KEYPOINTS") = PitchTableToHost(mivra::FootballKeypoints());
}

}  // namespace pymivra

// Records, pitch constants, OpenCV aliases and the logger.
#include <pybind11/pybind11.h>

#include <utility>

#include "mivra/records/pitch.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/output.h"
#include "pymivra/records/records.h"
#include "pymivra/registry.h"

namespace pymivra {

namespace {

// A pydantic model class made the way a class statement makes it: the base's metaclass
// called with the annotations as texts, resolved against the module namespace (which is why
// BoundingBox, List and Tuple must be bound first).
py::object MakeRecordClass(py::module_& m, const char* name,
                           std::initializer_list<std::pair<const char*, const char*>> fields) {
  // The base is looked up on the module, so BaseModel must be bound there before the first record
  // class is made.
  py::object base = m.attr("BaseModel");
  // The type of a class is its metaclass. Py_TYPE gives a borrowed reference, so the wrapper takes
  // one of its own.
  auto metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  py::dict annotations;
  // A dict keeps insertion order, so the order of the pairs in the call becomes the field order of
  // the model.
  for (const auto& [field, type] : fields) annotations[field] = type;
  py::dict ns;
  // The annotations are plain texts such as "List[BoundingBox]"; this entry tells pydantic which
  // module to look the names up in.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__annotations__"] = annotations;
  return metaclass(name, py::make_tuple(base), ns);
}

}  // namespace

// Builds a new list on each call, so a host that edits one table changes neither the core's table
// nor a list made by another call.
py::list PitchTableToHost(const mivra::PitchTable& table) {
  py::list out;
  for (const auto& p : table) out.append(py::make_tuple(p.x, p.y));
  return out;
}

void RegisterRecords(py::module_& m) {
  // Exception translation and output sinks are installed with the first definitions.
  host::RegisterExceptionTranslator();
  host::InstallCoreOutputSinks();
  // Bound before OskFrameResult, whose boxes field names this class in its annotation.
  m.attr("BoundingBox") = MakeRecordClass(m, "BoundingBox",
                                          {{"x1", "int"},
                                           {"y1", "int"},
                                           {"x2", "int"},
                                           {"y2", "int"},
                                           {"cls_id", "int"},
                                           {"conf", "float"}});
  m.attr("OskFrameResult") = MakeRecordClass(m, "OskFrameResult",
                                             {{"frame_id", "int"},
                                              {"boxes", "List[BoundingBox]"},
                                              {"keypoints", "List[Tuple[int, int]]"}});
}

// Needs `cv2`, `logging` and `__name__` on the module already, since all three are read from it
// here.
void RegisterAliasesAndLogger(py::module_& m) {
  py::module_ cv2 = m.attr("cv2");
  // Each alias is the object cv2 holds at start-up; replacing cv2.dilate later leaves the module's
  // dilate as it was. A name that cv2 lacks raises AttributeError and ends start-up.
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

void RegisterPitchConstants(py::module_& m) {
  m.attr("TEMPLATE_KEYPOINTS") = PitchTableToHost(mivra::TemplateKeypoints());
  m.attr("INDEX_KEYPOINT_CORNER_BOTTOM_LEFT") = mivra::kCornerBottomLeft;
  m.attr("INDEX_KEYPOINT_CORNER_BOTTOM_RIGHT") = mivra::kCornerBottomRight;
  m.attr("INDEX_KEYPOINT_CORNER_TOP_LEFT") = mivra::kCornerTopLeft;
  m.attr("INDEX_KEYPOINT_CORNER_TOP_RIGHT") = mivra::kCornerTopRight;
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Exception raised when mask validation fails.";
  // Calling `type` with a name, bases and a namespace does what a class statement does. Exception
  // is the base, so a host's `except Exception` catches it as well.
  py::object invalid_mask =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
          "InvalidMask", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)), ns);
  m.attr("InvalidMask") = invalid_mask;
  // The host layer gets the very object bound on the module; a second class of the same name would
  // not be caught by `except InvalidMask`.
  host::SetInvalidMaskType(invalid_mask);
}

void RegisterTemplateState(py::module_& m) {
  m.def("load_template_from_file", &LoadTemplateFromFileArgs);
  // None marks the state as unset: _initialize_template_variables fills only what is still None,
  // and the snapshot skips a None value.
  m.attr("_TEMPLATE_KEYPOINTS") = py::none();
  m.attr("_TEMPLATE_IMAGE") = py::none();
  // Starting extent, kept until keypoints with both coordinates above zero are stored and their
  // maxima replace it.
  m.attr("_TEMPLATE_MAX_X") = mivra::kTemplateMaxX;
  m.attr("_TEMPLATE_MAX_Y") = mivra::kTemplateMaxY;
  // Has to exist before the first threading call, which reads the flag before doing anything else.
  m.attr("_OPENCV_THREADS_INITIALIZED") = py::bool_(false);
  m.def("_optimize_opencv_threading", &OptimizeOpenCvThreadingArgs);
  m.def("_initialize_template_variables", &InitializeTemplateVariablesArgs);
  m.attr("FOOTBALL_KEYPOINTS") = PitchTableToHost(mivra::FootballKeypoints());
  m.def("convert_keypoints_to_val_format", &ConvertKeypointsToValFormatArgs);
}

}  // namespace pymivra

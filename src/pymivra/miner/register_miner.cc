/*
 * Builds the Python class Mivra: creates it on the module, sets its class-level constants, then
 * binds the constructor, text form and prediction methods before handing the same class on for the
 * team methods.
 */
#include "mivra/records/pitch.h"
#include "mivra/team/frame_boxes.h"
#include "pymivra/host/objects.h"
#include "pymivra/miner/miner.h"
#include "pymivra/team/team.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterMiner(py::module_& m) {
  py::options options;  // the methods carry no generated signature text
  options.disable_function_signatures();
  // dynamic_attr gives instances a __dict__, so host code can set attributes on them; MivraRepr
  // reads health, bbox_model and keypoints_model by attribute lookup.
  MivraClass cls(m, "Mivra", py::dynamic_attr());
  host::ReadyForCollector(cls);
  cls.attr("MIN_SAMPLES_FOR_FIT") = py::int_(mivra::kMinSamplesForFit);
  cls.attr("MAX_SAMPLES_FOR_FIT") = py::int_(mivra::kMaxSamplesForFit);
  // The pose-keypoint gate reads it from the object; a host may set its own.
  cls.attr("CORNER_INDICES") =
      py::make_tuple(mivra::kCornerTopLeft, mivra::kCornerBottomLeft, mivra::kCornerTopRight,
                     mivra::kCornerBottomRight);
  // The tag makes pybind11 pass MivraInit the instance's value-and-holder slot, which MivraInit
  // must fill itself.
  cls.def("__init__", &MivraInit, py::detail::is_new_style_constructor(), "");
  cls.def("__repr__", &MivraRepr, "");
  cls.def("predict_objects", &OneCallAtATime<&PredictObjects>, "");
  cls.def("_detect_objects_batch", &OneCallAtATime<&DetectObjectsBatchMethod>, "");
  cls.def("_detect_keypoints_batch", &OneCallAtATime<&DetectKeypointsBatch>, "");
  cls.def("predict_keypoints", &OneCallAtATime<&PredictKeypoints>, "");
  cls.def("predict_batch", &OneCallAtATime<&PredictBatchMethod>, "");
  // Runs while options is still in scope, so signatures stay disabled here too.
  RegisterTeamMethods(cls);
}

}  // namespace pymivra

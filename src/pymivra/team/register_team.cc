/*
 * Attaches free functions to an existing pybind11 class, so Python sees them as
 * underscore-prefixed methods.
 */
#include <pybind11/pybind11.h>

#include "pymivra/team/team.h"

namespace pymivra {

void RegisterTeamMethods(MivraClass& cls) {
  // Only this entry is bound through the OneCallAtATime wrapper; the helpers below are bound
  // directly.
  cls.def("_team_classify", &OneCallAtATime<&TeamClassifyMethod>, "");
  cls.def("_calculate_iou", &CalculateIou, "");
  cls.def("_find_best_match", &FindBestMatch, "");
  cls.def("_extract_jersey_region", &ExtractJerseyRegion, "");
  cls.def("_extract_color_signature", &ExtractColorSignature, "");
  cls.def("_get_spatial_position", &GetSpatialPosition, "");
}

}  // namespace pymivra

// Projection and scoring on the module: projection, masks, line detection and the
// single-frame score. The bindings (homography.cc, masks.cc, lines.cc, evaluate.cc) convert
// and test the host arguments, then run the core without the GIL.
#include <pybind11/pybind11.h>

#include "pymivra/projection/projection.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterProjection(py::module_& m) {
  m.def("has_a_wide_line", &HasAWideLine);
  m.def("is_bowtie", &IsBowtie);
  m.def("validate_mask_lines", &ValidateMaskLines);
  m.def("validate_mask_ground", &ValidateMaskGround);
  m.def("validate_projected_corners", &ValidateProjectedCorners);
  m.def("project_image_using_keypoints", &ProjectImageUsingKeypoints,
        "Project image using homography from source to destination keypoints.");
  m.def("extract_masks_for_ground_and_lines", &ExtractMasksForGroundAndLines);
  m.def("extract_masks_for_ground_and_lines_no_validation", &ExtractMasksNoValidation);
  m.def("extract_mask_of_ground_lines_in_image", &ExtractMaskOfGroundLinesInImage,
        "Extract line mask from image using edge detection on ground region.");
  m.attr("blacklists") = BlacklistsToHost();
  m.def("near_edges", &NearEdges);
  m.def("both_points_same_direction", &BothPointsSameDirection);
  m.def("evaluate_keypoints_for_frame", &EvaluateKeypointsForFrameArgs);
}

}  // namespace pymivra

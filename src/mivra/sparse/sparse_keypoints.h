// The sparse template keypoints of one camera frame: the second keypoint set per frame that
// the post-processing's choice pass scores against the adjusted keypoints.
//
// Normally four keypoints (14, 18, 25, 26) are placed from the densest band of painted lines
// in the frame's predicted line mask and every other entry is (0, 0); with no dense band all
// entries are (0, 0); without a frame or template, and after a failed analysis, the result
// is the template plainly scaled to the frame size.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/records/pitch.h"
#include "mivra/records/template_state.h"
#include "mivra/sparse/source_keypoints.h"

namespace mivra {

// The plainly scaled template's ground in frames of one size is the same for every frame of
// that size (its homography comes from the template alone), so the tasks of one call share
// it: the first frame of a size projects it, later ones (on any thread) take it or wait for
// it. A failed projection is not kept: every frame meets the failure itself.
class SparseGroundCache;
std::shared_ptr<SparseGroundCache> NewSparseGroundCache();

// What the sparse keypoints read of the module's template state (a snapshot taken once per
// call; it is never written here).
struct SparseTemplateState {
  std::optional<SourceKeypoints> template_keypoints;  // unset until post-processing ran
  // The 3-channel template image, prepared for the grey warp (assign a cv::Mat), or unset.
  std::optional<TemplateImage> template_image;
  // Set when the host's image could not be taken as a Mat: the warp fails with it (after
  // the homography fit, as the warp would).
  std::exception_ptr template_image_error;
  double template_max_x = 1045.0;
  double template_max_y = 675.0;
  SourceKeypoints football_keypoints;  // the source while `template_keypoints` is unset
  // Grounds already projected with this state's template, or null to project for every
  // frame. Belongs to the template above: make a new one (or none) when it changes.
  std::shared_ptr<SparseGroundCache> ground_cache;
};

// The state as a C++ caller holds it (the choice pass of post-processing): the snapshot's
// keypoints and image (prepared through SharedTemplateImage), with `football_keypoints` as
// the source while no keypoints are loaded, and a new ground cache for the frames of the
// call. An x that is a whole number counts as given as an integer.
SparseTemplateState SparseStateFromSnapshot(
    const TemplateSnapshot& snapshot,
    const SourceKeypoints& football_keypoints = SourceKeypoints::FromTable(FootballKeypoints()));

// Scale factor frame_extent / template_max, with a template extent of 0 taken as 1.
double SparseScaleFactor(int64_t frame_extent, double template_max);

// Plain scaling: every source entry with x > 0 and y > 0 becomes (round(x * sx),
// round(y * sy)) (half to even) in `scaled`; other entries are left as they are. Throws
// ValueError/OverflowError for a NaN or infinite product.
void ScaleTemplatePlainly(const SourceKeypoints& source, double sx, double sy,
                          std::vector<PixelPoint>* scaled);

// The sparse keypoints of one frame, with the printed lines "No dense line found" and "Line
// density analysis failed: <text>, using simple scaling". `frame` is the frame's edges
// (FrameEdges computes its frame-only steps once, on first use, and keeps them for every
// later user of the same value), or null for no frame. The analysis warps the template
// with the plainly scaled template keypoints, cuts the edges to the warped ground and
// searches the result for the densest band. Errors of the plain path (no frame or template)
// propagate; every error of the analysis path, the frame's own edge errors included, is
// caught by the fallback.
std::vector<PixelPoint> GenerateSparseTemplateKeypoints(int64_t frame_width,
                                                        int64_t frame_height,
                                                        const FrameEdges* frame,
                                                        const SparseTemplateState& state);

// The plain variant: the first 32 entries of `football_keypoints` scaled from the fixed
// extent 1045 x 675, without a test for absent points. A shorter table throws IndexError.
std::vector<PixelPoint> GenerateBasicSparseTemplateKeypoints(
    int64_t frame_width, int64_t frame_height, const SourceKeypoints& football_keypoints);

}  // namespace mivra

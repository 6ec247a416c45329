/*
 * Runs the pre-check on keypoint sets derived from one rendered camera view and compares the
 * result with a fixed message or with masks recomputed by plain OpenCV calls. The small helpers
 * blank out slots or send the template keypoints through a chosen homography, so that a set passes
 * the early stages and stops at a particular later one. The tests cover rejections, the reduced
 * check, and accepted sets, whose warped data and captured timing lines are both examined.
 */
#include "mivra/candidates/precheck.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "mivra/testing/camera_view.h"

namespace mivra {
namespace {


// Slots not listed become (0, 0), the mark of a missing keypoint. The list keeps its full length
// because a point is paired with the template by its slot.
Keypoints Only(const Keypoints& all, std::initializer_list<int> slots) {
  Keypoints out(all.size(), Keypoint(0, 0));
  for (int s : slots) out[s] = all[s];
  return out;
}

// The template keypoints mapped through `h`, every slot kept.
Keypoints Mapped(const cv::Mat& h) {
  // The template table holds integer points, while cv::perspectiveTransform accepts only
  // floating-point ones, hence the copy.
  std::vector<cv::Point2d> points, mapped;
  for (const cv::Point& p : TemplateKeypoints()) points.emplace_back(p.x, p.y);
  cv::perspectiveTransform(points, mapped, h);
  return Keypoints(mapped.begin(), mapped.end());
}

// The four template corners (top-left, top-right, bottom-right, bottom-left) sent to `to`.
cv::Mat CornerHomography(const std::vector<cv::Point2f>& to) {
  // Four point pairs determine the matrix exactly, so `to` must hold four points in the stated
  // order; swapping its last two turns an upright view into a crossed one.
  return cv::getPerspectiveTransform(
      std::vector<cv::Point2f>{{5, 5}, {1045, 5}, {1045, 675}, {5, 675}}, to);
}

struct MessageCase {
  const char* name;
  Keypoints keypoints;
  UnreadableEntries unreadable;
  bool frame_without_shape;
  std::string expected;  // a prefix when it ends with ": "
};

TEST(Precheck, EachRejectionHasItsMessage) {
  const CameraView view = RenderCameraView();
  const TemplateSnapshot tmpl = FixtureTemplate(view.template_image);
  const TemplateImage image(view.template_image);
  const Keypoints& truth = view.keypoints;
  const Keypoints three = Only(truth, {0, 13, 9});
  // Three usable points plus four that the strict x > 0 and y > 0 test must drop. If zero were let
  // through, (100, 0) and (0, 70) would raise the count to five and the set would get past the
  // pairing stage.
  Keypoints on_axes = three;
  on_axes[1] = Keypoint(100, 0);
  on_axes[2] = Keypoint(-3, 50);
  on_axes[3] = Keypoint(0, 70);
  on_axes[4] = Keypoint(5, -1);
  Keypoints same_point(32, Keypoint(0, 0));
  // Four pairs satisfy the count, but all of them share one frame point, so the fit has no
  // homography to find.
  for (int s : {0, 5, 24, 29}) same_point[s] = Keypoint(100, 100);
  // Corners sent to a crossed quadrilateral.
  Keypoints twisted(32, Keypoint(0, 0));
  {
    const Keypoints m = Mapped(CornerHomography({{100, 100}, {500, 100}, {100, 300}, {500, 300}}));
    for (int s : {0, 5, 24, 29}) twisted[s] = m[s];
  }
  // Strictly positive points of an upright view; the dropped points (a coordinate <= 0) of a
  // twisted one, which the projection's own fit takes in.
  const Keypoints twisted_by_warp = {
      {100, 100},  {-35, 32},   {-444, -172}, {0, 0},     {0, 0},      {100, 300}, {-373, -172},
      {0, 0},      {0, 0},      {0, 0},       {-363, -279}, {0, 0},    {0, 0},     {0, 0},
      {303, -185}, {0, 0},      {0, 0},       {0, 0},     {968, -279}, {-368, 679}, {0, 0},
      {0, 0},      {977, -172}, {-377, 572},  {500, 100}, {0, 0},      {1044, -172}, {-444, 572},
      {-35, 368},  {500, 300},  {0, 0},       {0, 0}};
  // The whole pitch far right of the frame: positive points, nothing of it inside.
  const Keypoints off_frame =
      Only(Mapped(CornerHomography({{2000, 100}, {3000, 100}, {3000, 300}, {2000, 300}})),
           {0, 5, 24, 29});
  // Ordered roughly by the stage that rejects. In the sixth set only the four corner slots are
  // strictly positive and they form an upright rectangle, so the corner check accepts it; the
  // negative points join in only at the projection's fit, which then twists.
  const std::vector<MessageCase> cases = {
      {"three points", three, {}, false, "Not enough keypoints for homography"},
      {"points on an axis", on_axes, {}, false, "Not enough keypoints for homography"},
      {"no matrix", same_point, {}, false, "Failed to compute homography"},
      {"twisted", twisted, {}, false, "Projection twisted (bowtie)"},
      {"twist found by the warp", twisted_by_warp, {}, false,
       "Projection validation failed: Projection twisted!"},
      {"empty ground", off_frame, {}, false,
       "Mask extraction validation failed: No projected ground (empty mask)"},
      {"frame without shape", truth, {}, true,
       "Projection failed: 'list' object has no attribute 'shape'"},
      {"unreadable entry", truth, {{3, "cannot unpack non-iterable NoneType object", false}},
       false, "Validation error: cannot unpack non-iterable NoneType object"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateFrame frame =
        c.frame_without_shape
            ? CandidateFrame::Unsized("'list' object has no attribute 'shape'")
            : CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
    // The rejection must not depend on what the caller wants kept, and even a request for the
    // colour warp gets no warped data after a failure.
    for (WarpKeep keep : {WarpKeep::kNothing, WarpKeep::kColour}) {
      const InvalidMaskCheck r = CheckKeypointsWouldCauseInvalidMask(
          FrameContext{12, frame, tmpl, image}, c.keypoints, keep, c.unreadable);
      EXPECT_TRUE(r.would_cause_error);
      EXPECT_EQ(r.error_msg, c.expected);
      EXPECT_FALSE(r.warped_data.has_value());
    }
  }
}

TEST(Precheck, ReducedCheckWithoutFrameOrTemplateImage) {
  const CameraView view = RenderCameraView();
  const TemplateImage image(view.template_image);
  TemplateSnapshot not_loaded;  // neither keypoints nor image: the pitch's own table pairs
  const TemplateSnapshot loaded = FixtureTemplate(view.template_image);
  // Set up before the checks so that it captures whatever either pass prints.
  CapturedLines lines;
  // Each pass lacks one of the two things the full check needs: the first has a frame but an empty
  // snapshot, the second a loaded snapshot but no frame. The prepared image is passed both times,
  // so in the first pass the snapshot alone must hold the check back.
  for (const TemplateSnapshot* tmpl : std::vector<const TemplateSnapshot*>{&not_loaded, &loaded}) {
    const CandidateFrame frame = tmpl == &loaded
                                     ? CandidateFrame::Absent("no frame")
                                     : CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
    const InvalidMaskCheck r = CheckKeypointsWouldCauseInvalidMask(
        FrameContext{3, frame, *tmpl, image}, view.keypoints, WarpKeep::kColour);
    EXPECT_FALSE(r.would_cause_error);
    EXPECT_EQ(r.error_msg, "");
    EXPECT_FALSE(r.warped_data.has_value());
  }
  EXPECT_TRUE(lines.lines().empty());  // no stage with a timing line ran
  // Twisted corners are still found by the reduced check.
  Keypoints twisted(32, Keypoint(0, 0));
  const Keypoints m = Mapped(CornerHomography({{100, 100}, {500, 100}, {100, 300}, {500, 300}}));
  for (int s : {0, 5, 24, 29}) twisted[s] = m[s];
  EXPECT_EQ(CheckKeypointsWouldCauseInvalidMask(
                FrameContext{3, CandidateFrame::Absent(""), not_loaded, image}, twisted,
                WarpKeep::kNothing)
                .error_msg,
            "Projection twisted (bowtie)");
}

// The plain sequence: the colour warp of the whole projection, its grey, the two thresholds.
void ExpectWarpedDataOfPlainSequence(const CameraView& view, const Keypoints& keypoints) {
  const TemplateSnapshot tmpl = FixtureTemplate(view.template_image);
  const TemplateImage image(view.template_image);
  const CandidateFrame frame = CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
  CapturedLines lines;
  // The colour check runs before the masks check, and the printed lines examined below follow that
  // order.
  const InvalidMaskCheck colour = CheckKeypointsWouldCauseInvalidMask(
      FrameContext{12, frame, tmpl, image}, keypoints, WarpKeep::kColour);
  const InvalidMaskCheck masks = CheckKeypointsWouldCauseInvalidMask(
      FrameContext{12, frame, tmpl, image}, keypoints, WarpKeep::kMasks);
  // Fatal assertions, since the optionals are dereferenced below.
  ASSERT_FALSE(colour.would_cause_error) << colour.error_msg;
  ASSERT_TRUE(colour.warped_data && masks.warped_data);

  const cv::Mat h = FitHomography(tmpl.keypoints, keypoints);
  cv::Mat warped, grey, ground, line;
  // Pixels that the template does not reach are filled with black, so they fall below both
  // thresholds.
  cv::warpPerspective(view.template_image, warped, h, view.frame.size());
  cv::cvtColor(warped, grey, cv::COLOR_BGR2GRAY);
  // The threshold is strict: grey 10 gives 0 and grey 11 gives 255. As 200 is above 10, every line
  // pixel is also a ground pixel, which is why the ground's box can enclose both masks.
  cv::threshold(grey, ground, 10, 255, cv::THRESH_BINARY);
  cv::threshold(grey, line, 200, 255, cv::THRESH_BINARY);
  // The comparison yields 0 or 255, and the later AND with 1 turns 255 into 1, matching the 0/1
  // masks of the check.
  ground = ground > 0;
  line = line > 0;
  ground &= 1;
  line &= 1;
  const WarpedData& d = *colour.warped_data;
  // The infinity norm is the largest single difference, so zero means that every channel of every
  // pixel agrees.
  EXPECT_EQ(cv::norm(d.warped_template, warped, cv::NORM_INF), 0);
  EXPECT_EQ(d.warped_template.type(), CV_8UC3);
  // Masks made by way of the grey channel must equal those made from the colour warp.
  for (const WarpedData* w : {&d, &*masks.warped_data}) {
    EXPECT_EQ(cv::norm(w->mask_ground, ground, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(w->mask_lines_expected, line, cv::NORM_INF), 0);
    EXPECT_EQ(w->ground_box, cv::boundingRect(ground));
  }
  EXPECT_TRUE(masks.warped_data->warped_template.empty());
  // Two timing lines per full check, the projection's first.
  const auto printed = lines.lines();
  ASSERT_EQ(printed.size(), 4u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the varying time out.
  EXPECT_EQ(printed[0].rfind("project_image_using_keypoints time for frame 12: ", 0), 0u);
  EXPECT_EQ(printed[1].rfind("extract_masks_for_ground_and_lines time for frame 12: ", 0), 0u);
  EXPECT_EQ(printed[1].substr(printed[1].size() - 8), " seconds");
}

TEST(Precheck, WarpedDataIsThePlainSequencePixelForPixel) {
  const CameraView view = RenderCameraView();
  Keypoints shifted = view.keypoints, scaled = view.keypoints;
  for (size_t i = 0; i < shifted.size(); ++i) {
    // Moving a missing (0, 0) would give (7, -4), which no longer counts as missing and would
    // enter the fit as a false point.
    if (IsMissingKeypoint(shifted[i])) continue;
    shifted[i] += Keypoint(7, -4);
    // Stretches about (320, 180): the point (420, 280) becomes (425, 277).
    scaled[i] = Keypoint(320 + (scaled[i].x - 320) * 1.05, 180 + (scaled[i].y - 180) * 0.97);
  }
  // Clears slots 0 to 11, so the fit has to rest on the remaining keypoints.
  Keypoints partial = view.keypoints;
  for (int s = 0; s < 12; ++s) partial[s] = Keypoint(0, 0);
  for (const Keypoints* k : std::vector<const Keypoints*>{&view.keypoints, &shifted, &scaled, &partial}) {
    ExpectWarpedDataOfPlainSequence(view, *k);
  }
}

}  // namespace
}  // namespace mivra

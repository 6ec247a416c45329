/*
 * Sends keypoint sets through the combined check and score and compares validity, score, message
 * and printed lines. Each block changes the points, the frame or the template snapshot so that the
 * call returns by a different route. The captured lines show which route was taken where the
 * result alone, a valid 0.0, would not.
 */
#include "mivra/candidates/check_and_evaluate.h"

#include <gtest/gtest.h>

#include "mivra/candidates/cached_score.h"
#include "mivra/candidates/precheck.h"
#include "mivra/testing/camera_view.h"

namespace mivra {
namespace {


bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(CheckAndEvaluate, TheFourForms) {
  const auto view = RenderCameraView();
  const TemplateImage image(view.template_image);
  const TemplateSnapshot loaded = FixtureTemplate(view.template_image);
  const CandidateFrame frame = CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
  const std::string timing = "check_keypoints_would_cause_invalid_mask time for frame 7: ";

  {  // Rejected by the pre-check, after the timing line.
    Keypoints three(32, Keypoint(0, 0));
    // Three points are one fewer than the homography needs, so the check ends before any warp and
    // only the overall timing line is printed.
    for (int s : {0, 13, 9}) three[s] = view.keypoints[s];
    CapturedLines lines;
    const CandidateCheck c =
        CheckAndEvaluateKeypoints(FrameContext{7, frame, loaded, image}, three);
    EXPECT_FALSE(c.is_valid);
    EXPECT_EQ(c.score.value, 0.0);
    EXPECT_FALSE(c.score.integer_zero);
    EXPECT_EQ(c.error_msg, "Not enough keypoints for homography");
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_TRUE(StartsWith(lines.lines()[0], timing));
  }
  {  // Valid with warped data: exactly the cached-data score of the pre-check's masks.
    CapturedLines lines;
    const CandidateCheck c =
        CheckAndEvaluateKeypoints(FrameContext{7, frame, loaded, image}, view.keypoints);
    // Copied before the second pre-check below, which prints timing lines of its own into the same
    // capture.
    const auto printed = lines.lines();
    // kColour warps the colour template and converts it to grey, while the tested call asks for
    // kMasks and may warp the grey channel directly. The exact comparison of the scores below
    // therefore also holds the two ways of warping to the same result.
    const InvalidMaskCheck pre = CheckKeypointsWouldCauseInvalidMask(
        FrameContext{7, frame, loaded, image}, view.keypoints, WarpKeep::kColour);
    const double cached = EvaluateKeypointsWithCachedData(
        frame, pre.warped_data->mask_ground, pre.warped_data->mask_lines_expected, view.keypoints);
    EXPECT_TRUE(c.is_valid);
    EXPECT_GT(cached, 0.5);
    EXPECT_EQ(c.score.value, cached);
    EXPECT_EQ(c.error_msg, "");
    ASSERT_EQ(printed.size(), 3u);  // the pre-check's two timing lines, then its own
    EXPECT_TRUE(StartsWith(printed[2], timing));
  }
  {  // No frame: the single-frame score gets none and fails in its own guard.
    CapturedLines lines;
    // The points still pass the geometric checks. With no frame the pre-check accepts them without
    // warped data, which sends the call on to the single-frame score.
    const CandidateCheck c = CheckAndEvaluateKeypoints(
        FrameContext{7, CandidateFrame::Absent("'NoneType' object has no attribute 'shape'"),
                     loaded, image},
        view.keypoints);
    EXPECT_TRUE(c.is_valid);
    EXPECT_EQ(c.score.value, 0.0);
    EXPECT_EQ(lines.lines().back(),
              "Unexpected error in keypoint evaluation: 'NoneType' object has no attribute 'shape'");
  }
  {  // No template keypoints: the single-frame score refuses to run.
    CapturedLines lines;
    // An empty snapshot passes the pre-check because pairing then uses the built-in pitch table.
    // The single-frame score has no such substitute, so the refusal comes from there.
    const CandidateCheck c = CheckAndEvaluateKeypoints(
        FrameContext{7, frame, TemplateSnapshot(), image}, view.keypoints);
    EXPECT_TRUE(c.is_valid);
    EXPECT_EQ(c.score.value, 0.0);
    EXPECT_FALSE(c.score.integer_zero);
    EXPECT_EQ(lines.lines().back(),
              "Error in regular evaluation: Argument 'template_keypoints' has incorrect type "
              "(expected list, got NoneType)");
  }
  {  // The single-frame score's blacklist rejection keeps its integer 0.
    // Four points are just enough for the fit. The template has keypoints but an empty image, so
    // nothing is warped and the single-frame score decides. Its line counts from one: slots 22,
    // 23, 26 and 27 are printed as 23, 24, 27 and 28.
    Keypoints near_left(32, Keypoint(0, 0));
    near_left[22] = {10, 100};
    near_left[23] = {10, 200};
    near_left[26] = {60, 100};
    near_left[27] = {60, 200};
    CapturedLines lines;
    const CandidateCheck c = CheckAndEvaluateKeypoints(
        FrameContext{7, frame, FixtureTemplate(cv::Mat()), image}, near_left);
    EXPECT_TRUE(c.is_valid);
    EXPECT_TRUE(c.score.integer_zero);
    EXPECT_EQ(c.error_msg, "");
    EXPECT_EQ(lines.lines().back(), "Suspect keypoints!: [23, 24, 27, 28]");
  }
}

}  // namespace
}  // namespace mivra

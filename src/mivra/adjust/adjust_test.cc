/*
 * Runs the adjustment on a rendered frame whose true keypoints are known. Most tests replace the
 * search with a fake that stores the pool it receives and returns a preset answer, so pool
 * contents, printed lines and result can be checked without real scoring. An empty stored pool is
 * the sign that the call ended before the search. The last test uses the real search.
 */
#include "mivra/adjust/adjust.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/adjust/corners.h"
#include "mivra/testing/captured_lines.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/testing/stop_request.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {
namespace {

// A 1280 x 720 view of the drawn template, with the keypoints projected through the same
// homography as the pixels, so the two agree up to rounding.
struct Scene {
  cv::Mat template_image = DrawPitchTemplate();
  TemplateSnapshot snapshot;
  cv::Mat frame;
  Keypoints truth;

  Scene() {
    snapshot.keypoints_loaded = true;
    snapshot.keypoints = StandardTemplateKeypoints();
    snapshot.image = template_image;
    const std::vector<cv::Point2f> from = {{5, 5}, {1045, 5}, {1045, 675}, {5, 675}};
    const std::vector<cv::Point2f> to = {{240, 140}, {1060, 150}, {1250, 690}, {40, 680}};
    const cv::Mat h = cv::getPerspectiveTransform(from, to);
    cv::warpPerspective(template_image, frame, h, cv::Size(1280, 720));
    cv::perspectiveTransform(snapshot.keypoints, truth, h);
    for (Keypoint& p : truth) {
      p = Keypoint(std::round(p.x), std::round(p.y));
      // Tested after rounding: 1279.6 becomes 1280, which is already outside. Such points turn
      // into (0, 0), the mark of a missing point.
      if (p.x < 0 || p.y < 0 || p.x >= 1280 || p.y >= 720) p = Keypoint(0, 0);
    }
  }
};

// AdjustKeypoints on the scene's frame, with the context post-processing makes for it.
template <typename... Search>
KeypointAdjustment AdjustScene(int64_t frame_number, const Keypoints& keypoints,
                               const Scene& scene, const TemplateSnapshot& snapshot,
                               const Search&... search) {
  // Built here so that the image outlives the context and the call that use it.
  const TemplateImage image(scene.template_image);
  const FrameContext context{frame_number, CandidateFrame::Of(FrameEdges::FromFrame(scene.frame)),
                             snapshot, image};
  // An empty pack selects the overload with the real search; a CandidateSearch selects the one
  // that takes a search.
  return AdjustKeypoints(context, keypoints, search...);
}

// A search that records the pool and answers as told.
struct FakeSearch {
  // Left at its default, the answer stands for a search that found nothing.
  CandidateSearchResult answer;
  std::vector<Keypoints> seen;
  // The function holds this object's address, so the fake must outlive it.
  CandidateSearch Fn() {
    return [this](const std::vector<Keypoints>& candidates) {
      seen = candidates;
      return answer;
    };
  }
};

TEST(AdjustKeypoints, UnsetTemplateExitsSilently) {
  Scene scene;
  FakeSearch search;
  // A winning answer, so that a failed result can only come from the early exit.
  search.answer = {true, Score::Float(0.5), 0};
  TemplateSnapshot no_image = scene.snapshot;
  no_image.image = cv::Mat();
  TemplateSnapshot no_keypoints = scene.snapshot;
  no_keypoints.keypoints_loaded = false;
  for (const TemplateSnapshot& snapshot : {no_image, no_keypoints}) {
    CapturedLines out;
    const KeypointAdjustment result =
        AdjustScene(7, scene.truth, scene, snapshot, search.Fn());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.keypoints, scene.truth);
    EXPECT_EQ(result.score.value, 0.0);
    EXPECT_TRUE(out.lines().empty());
    EXPECT_TRUE(search.seen.empty());
  }
}

TEST(AdjustKeypoints, FailureReturnsTheInputUnclampedAfterBothLines) {
  Scene scene;
  Keypoints in = scene.truth;
  in[13] = Keypoint(1300.7, -4);  // outside the frame
  FakeSearch search;  // finds nothing
  CapturedLines out;
  const KeypointAdjustment result =
      AdjustScene(12, in, scene, scene.snapshot, search.Fn());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.keypoints, in);
  // Two lines only: the analysis printed no warning, and no winner line follows a failed search.
  ASSERT_EQ(out.lines().size(), 2u);
  const std::string n = std::to_string(search.seen.size());
  EXPECT_EQ(out.lines()[0],
            "Evaluating " + n + " total candidates (including original) in batch for frame 12...");
  EXPECT_EQ(out.lines()[1].rfind("Batch evaluation took ", 0), 0u);
  const std::string tail = " seconds for " + n + " candidates for frame 12";
  // Guards the subtraction below, which would wrap round on a shorter line. The seconds vary from
  // run to run, so only the text on either side of them is compared.
  ASSERT_GT(out.lines()[1].size(), tail.size());
  EXPECT_EQ(out.lines()[1].substr(out.lines()[1].size() - tail.size()), tail);
  // Every candidate handed to the search lies inside the frame.
  for (const Keypoints& candidate : search.seen) {
    for (const Keypoint& p : candidate) EXPECT_TRUE(p.x >= 0 && p.x < 1280 && p.y >= 0 && p.y < 720);
  }
  // 1300.7 is pulled back to the last column, 1279, and -4 to row 0. The result above still holds
  // the values as given.
  EXPECT_EQ(search.seen[0][13], Keypoint(1279, 0));
}

TEST(AdjustKeypoints, WinnerIsTheReclampedCandidateWithItsLine) {
  Scene scene;
  // Four corners with swapped top labels, one outside the frame: the projection is twisted,
  // so no misalignment moves; the pool is original, 4 scalings, the repair, 8 nudges, 2 wide
  // scalings and 2 shrinks.
  Keypoints in(32, Keypoint(0, 0));
  in[0] = {900, 100};
  in[24] = {100, 120};
  in[29] = {1300, 600};
  in[5] = {80, 620};
  FakeSearch search;
  // Position 3 lies among the four scalings at 1 to 4. The score has five decimals to show that
  // the result keeps them all while the printed line rounds to four.
  search.answer = {true, Score::Float(0.73124), 3};
  CapturedLines out;
  const KeypointAdjustment result =
      AdjustScene(3, in, scene, scene.snapshot, search.Fn());
  // 1 + 4 + 1 + 8 + 2 + 2 = 18.
  ASSERT_EQ(search.seen.size(), 18u);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.keypoints, search.seen[3]);
  EXPECT_EQ(result.winner_index, 3);
  EXPECT_EQ(result.score.value, 0.73124);
  ASSERT_EQ(out.lines().size(), 4u);
  EXPECT_EQ(out.lines()[0],
            "Warning: Could not compute masks for misalignment analysis: Projection twisted!");
  EXPECT_EQ(out.lines()[1],
            "Evaluating 18 total candidates (including original) in batch for frame 3...");
  EXPECT_EQ(out.lines()[3], "Best candidate: ('scale', 0.99), score: 0.7312");
  EXPECT_EQ(search.seen[0][29], Keypoint(1279, 600));  // the original, re-clamped
  // The original is at 0 and the scalings at 1 to 4, which puts the repair at 5. Slot 0 now holds
  // the point that was given as slot 24.
  EXPECT_EQ(search.seen[5][0], Keypoint(100, 120));    // the repair relabelled the top corners
}

TEST(AdjustKeypoints, StopRequestEndsTheCallBeforeTheSearch) {
  Scene scene;
  FakeSearch search;
  search.answer = {true, Score::Float(0.5), 0};
  StopRequestProbe probe;
  // The request is already pending when the call starts, so the first check for it, after the
  // analysis, ends the call before the evaluation line is printed.
  StopRequestProbe::Request();
  CapturedLines out;
  EXPECT_THROW(AdjustScene(3, scene.truth, scene, scene.snapshot, search.Fn()),
               Interrupted);
  EXPECT_TRUE(search.seen.empty());
  EXPECT_TRUE(out.lines().empty());
}

TEST(AdjustKeypoints, FewPresentPointsGiveOneCandidateAfterTheWarning) {
  Scene scene;
  // Three present points are too few for a homography, so the analysis fails; the pool shrinks to
  // the original, which is still searched.
  Keypoints in(32, Keypoint(0, 0));
  in[1] = {100, 100};
  in[2] = {300, 100};
  in[3] = {300, 300};
  FakeSearch search;
  CapturedLines out;
  AdjustScene(0, in, scene, scene.snapshot, search.Fn());
  ASSERT_EQ(search.seen.size(), 1u);
  // Warning, evaluation and timing; the fake finds nothing, so there is no line for a best
  // candidate.
  ASSERT_EQ(out.lines().size(), 3u);
  EXPECT_EQ(out.lines()[0],
            "Warning: Could not compute masks for misalignment analysis: At least 4 valid "
            "keypoints are required for homography.");
  EXPECT_EQ(out.lines()[1], "Evaluating 1 total candidates (including original) in batch for frame 0...");
}

TEST(AdjustKeypoints, NaNCoordinateRaisesAfterTheWarning) {
  Scene scene;
  Keypoints in = scene.truth;
  // One bad coordinate is enough. The analysis turns its failure into a warning, but making the
  // candidates integral throws, so the error leaves the call before the evaluation line.
  in[13] = Keypoint(std::numeric_limits<double>::quiet_NaN(), 5);
  FakeSearch search;
  CapturedLines out;
  EXPECT_THROW(AdjustScene(0, in, scene, scene.snapshot, search.Fn()),
               ValueError);
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("Warning: Could not compute masks for misalignment analysis: ", 0), 0u);
  EXPECT_TRUE(search.seen.empty());
}

// With the single-frame score as the search, the true keypoints of a rendered frame win.
TEST(AdjustKeypoints, TrueKeypointsScoreOnARenderedFrame) {
  Scene scene;
  CapturedLines out;
  // No search argument, so SearchBestCandidate scores the pool.
  const KeypointAdjustment result =
      AdjustScene(1, scene.truth, scene, scene.snapshot);
  EXPECT_TRUE(result.success);
  EXPECT_GT(result.score.value, 0.5);
}

}  // namespace
}  // namespace mivra

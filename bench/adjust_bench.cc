// Times the adjustment's own work in the core against one single-frame score on the same
// frame: the misalignment analysis with the candidate pool (re-clamped), and one more keypoint
// set scored, both with the frame's edges and the prepared template made once (as the
// post-processing task holds them).
//
// usage: adjust_bench FRAME.png TEMPLATE.png KEYPOINTS.txt REPEAT
// KEYPOINTS.txt holds 32 lines "x y" (frame pixels). Prints one line of "name value" pairs:
// "score <s> full <s> analysis <s> pool <s> candidates <n> entries <n> project <s> lines <s>
// walk <s>" (times the best of REPEAT): one more set scored with the shared edges, a score
// detecting the frame's lines itself, the analysis, the pool, and the analysis's steps.
#include <cstdio>

#include <opencv2/core.hpp>

#include "core_inputs.h"
#include "mivra/adjust/corners.h"
#include "mivra/adjust/misalignment.h"
#include "mivra/adjust/pool.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"

int main(int argc, char** argv) {
  mivra::CoreBenchInputs inputs;
  if (!inputs.ReadArgs(argc, argv)) return 2;
  const cv::Mat& frame = inputs.frame;
  const cv::Mat& tmpl = inputs.template_image;
  const mivra::Keypoints& kps = inputs.keypoints;
  cv::setNumThreads(1);  // as post-processing sets it

  mivra::TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  snapshot.keypoints = mivra::StandardTemplateKeypoints();
  snapshot.image = tmpl;
  const mivra::TemplateImage prepared(tmpl);
  const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(frame);
  edges.Edges();

  auto best_of = [&inputs](auto&& fn) { return inputs.BestOf(fn); };
  const double score = best_of(
      [&] { mivra::ScoreKeypointsForFrame(snapshot.keypoints, kps, prepared, edges); });
  // A score that detects the frame's lines itself (nothing shared with other sets).
  const double full = best_of([&] {
    mivra::ScoreKeypointsForFrame(snapshot.keypoints, kps, prepared, mivra::FrameEdges::FromFrame(frame));
  });
  mivra::MisalignmentAnalysis analysis;
  const double analyse = best_of(
      [&] { analysis = mivra::AnalyseMisalignment(kps, edges, snapshot.keypoints, prepared); });
  mivra::CandidatePool pool;
  const double build = best_of([&] {
    pool = mivra::ReclampPool(
        mivra::BuildCandidatePool(kps, frame.cols, frame.rows, analysis.info, snapshot),
        frame.cols, frame.rows);
  });
  std::printf("score %.9f full %.9f analysis %.9f pool %.9f candidates %zu entries %zu", score,
              full, analyse, build, pool.size(), analysis.info.size());

  // The analysis's steps: the projection with its masks and rules, the detected lines in the
  // box, the walk.
  double project = 0, lines = 0, walk = 0;
  try {
    cv::Mat grey;
    mivra::TemplateMasks masks;
    cv::Rect ground_box;
    project = best_of([&] {
      mivra::ProjectTemplateGrey(snapshot.keypoints, kps, prepared, frame.cols, frame.rows, &grey);
      masks = mivra::MasksFromGrey(grey);
      mivra::ValidateTemplateMasks(masks, &ground_box);
    });
    const cv::Rect box = mivra::PredictedLinesBox(edges, ground_box);
    mivra::BitImage predicted, expected;
    lines = best_of([&] { mivra::PredictedLineBitsInBox(edges, masks.ground, box, &predicted); });
    // The walk with the packing of the expected lines it needs.
    const cv::Mat expected_lines = masks.lines(box);
    walk = best_of([&] {
      expected.FromMask(expected_lines, box);
      mivra::WalkMisalignment(kps, expected, predicted);
    });
  } catch (const std::exception&) {
  }
  std::printf(" project %.9f lines %.9f walk %.9f\n", project, lines, walk);
  return 0;
}

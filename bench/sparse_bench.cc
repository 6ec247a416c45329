// Times the sparse keypoints of one frame in the core against one single-frame score on the
// same frame, as the post-processing's choice pass runs them: the frame's edges and the
// prepared template made once. The first frame of a size in a call projects the scaled
// template; later frames of that size take its ground from the call's state.
//
// usage: sparse_bench FRAME.png TEMPLATE.png KEYPOINTS.txt REPEAT
// KEYPOINTS.txt holds 32 lines "x y" (frame pixels) for the scores. Prints one line of "name
// value" pairs: "score <s> full <s> edges <s> first <s> shared <s> whole <s> placed <n>"
// (times the best of REPEAT): one more set scored with the shared edges, a score detecting
// the frame's lines itself, the frame's edges alone, the sparse keypoints of the call's first
// frame and of a later frame, the analysis's steps one by one on whole-frame masks, and
// whether keypoints were placed (1) or not (0).
#include <cstdio>

#include <opencv2/core.hpp>

#include "core_inputs.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"
#include "mivra/sparse/band_search.h"
#include "mivra/sparse/sparse_keypoints.h"
#include "mivra/util/output.h"

int main(int argc, char** argv) {
  mivra::CoreBenchInputs inputs;
  if (!inputs.ReadArgs(argc, argv)) return 2;
  const cv::Mat& frame = inputs.frame;
  cv::setNumThreads(1);  // as post-processing sets it
  mivra::SetOutputSinks([](const std::string&) {}, {});  // "No dense line found" and the like

  mivra::TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  for (const auto& p : mivra::TemplateKeypoints()) snapshot.keypoints.emplace_back(p.x, p.y);
  snapshot.image = inputs.template_image;
  const mivra::TemplateImage prepared(inputs.template_image);
  const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(frame);
  edges.Edges();

  auto best_of = [&inputs](auto&& fn) { return inputs.BestOf(fn); };
  const double score = best_of([&] {
    mivra::ScoreKeypointsForFrame(snapshot.keypoints, inputs.keypoints, prepared, edges);
  });
  const double full = best_of([&] {
    mivra::ScoreKeypointsForFrame(snapshot.keypoints, inputs.keypoints, prepared,
                                  mivra::FrameEdges::FromFrame(frame));
  });
  const double edges_alone = best_of([&] { mivra::FrameEdges::FromFrame(frame).Edges(); });

  const mivra::SparseTemplateState state = mivra::SparseStateFromSnapshot(snapshot);
  std::vector<mivra::PixelPoint> points;
  const double first = best_of([&] {
    mivra::SparseTemplateState fresh = state;
    fresh.ground_cache = mivra::NewSparseGroundCache();
    points = mivra::GenerateSparseTemplateKeypoints(frame.cols, frame.rows, &edges, fresh);
  });
  mivra::GenerateSparseTemplateKeypoints(frame.cols, frame.rows, &edges, state);
  const double shared = best_of([&] {
    points = mivra::GenerateSparseTemplateKeypoints(frame.cols, frame.rows, &edges, state);
  });
  // The same steps one by one on whole-frame masks, as before the ground was shared and the
  // band counts came from bits: projection, masks, predicted lines, search.
  const mivra::SourceKeypoints& source = *state.template_keypoints;
  std::vector<mivra::PixelPoint> scaled(source.size(), mivra::PixelPoint(0, 0));
  mivra::ScaleTemplatePlainly(source, mivra::SparseScaleFactor(frame.cols, 1045),
                              mivra::SparseScaleFactor(frame.rows, 675), &scaled);
  mivra::Keypoints from, to;
  for (size_t i = 0; i < source.size(); ++i) {
    from.emplace_back(source[i].x, source[i].y);
    to.emplace_back(static_cast<double>(scaled[i].x), static_cast<double>(scaled[i].y));
  }
  const double whole = best_of([&] {
    cv::Mat grey;
    mivra::ProjectTemplateGrey(from, to, *state.template_image, frame.cols, frame.rows, &grey);
    const cv::Mat lines = mivra::PredictedLines(edges, mivra::MasksFromGrey(grey).ground);
    mivra::SearchDenseBands(lines, frame.cols, frame.rows, source);
  });
  const bool placed = points.size() > 13 && points[13] != mivra::PixelPoint(0, 0);
  std::printf("score %.9f full %.9f edges %.9f first %.9f shared %.9f whole %.9f placed %d\n",
              score, full, edges_alone, first, shared, whole, placed ? 1 : 0);
  return 0;
}

// Times the single-frame score in the core: a full score (the frame's edges computed for
// the call) against one more keypoint set on a frame whose edges are already computed; the
// template warp against warpPerspective; and the steps of one more keypoint set.
//
// usage: projection_score_bench FRAME.png TEMPLATE.png KEYPOINTS.txt REPEAT [THREADS]
// KEYPOINTS.txt holds 32 lines "x y" (frame pixels). Prints "name value" pairs on one line:
// "full <s> cached <s> score <v> warp <s> cv_warp <s>" and the steps "fit", "masks",
// "rules", "predicted", "lines", and "edges" (the frame's edges) and "prepare" (a
// TemplateImage made from the plain image), in seconds, each the best time of REPEAT runs.
#include <malloc.h>

#include <algorithm>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core_inputs.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s FRAME TEMPLATE KEYPOINTS REPEAT\n", argv[0]);
    return 2;
  }
  // Keep freed memory in the process, as the host's process does in practice: otherwise every
  // fresh frame-sized image of a call comes back from the system page by page, which in this
  // small process costs more than the work timed.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mivra::CoreBenchInputs inputs;
  if (!inputs.Read(argv)) return 2;
  if (argc == 6) cv::setNumThreads(std::atoi(argv[5]));  // OpenCV's own threads
  const cv::Mat& frame = inputs.frame;
  const cv::Mat& tmpl = inputs.template_image;
  const mivra::Keypoints& kps = inputs.keypoints;
  mivra::Keypoints template_kps;
  for (const cv::Point& p : mivra::TemplateKeypoints()) template_kps.emplace_back(p.x, p.y);
  auto best_of = [&inputs](auto&& fn) { return inputs.BestOf(fn); };
  double score = 0;
  // A single-frame score as the host function runs it: the frame's edges made for the call,
  // the template's preparation kept across calls.
  const double full = best_of([&] {
    const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(frame);
    score = mivra::ScoreKeypointsForFrame(template_kps, kps, *mivra::SharedTemplateImage(tmpl),
                                          edges).score.value;
  });
  // What a caller scoring many sets of one frame holds: the frame's edges and the prepared
  // template, both made once.
  const mivra::FrameEdges cached = mivra::FrameEdges::FromFrame(frame);
  cached.Edges();
  const mivra::TemplateImage prepared(tmpl);
  const double again = best_of([&] {
    score = mivra::ScoreKeypointsForFrame(template_kps, kps, prepared, cached).score.value;
  });
  std::printf("full %.9f cached %.9f score %.17g", full, again, score);

  // The warp alone, and the steps of one more keypoint set, as the score runs them.
  const int width = frame.cols, height = frame.rows;
  const mivra::Keypoints cleaned = mivra::CleanKeypoints(kps, width, height);
  const cv::Mat h = mivra::FitHomography(template_kps, cleaned);
  cv::Mat warped_grey;
  const double warp = best_of([&] { warped_grey = mivra::WarpTemplateGrey(prepared, h, width, height); });
  const double cv_warp = best_of([&] {
    cv::Mat out;
    cv::warpPerspective(prepared.grey(), out, h, cv::Size(width, height));
  });
  std::printf(" warp %.9f cv_warp %.9f", warp, cv_warp);
  const double fit = best_of([&] { mivra::FitHomography(template_kps, cleaned); });
  mivra::TemplateMasks masks;
  const double extract = best_of([&] { masks = mivra::MasksFromGrey(warped_grey); });
  cv::Rect ground_box;
  const double rules = best_of([&] { mivra::ValidateTemplateMasks(masks, &ground_box); });
  const cv::Rect box = mivra::PredictedLinesBox(cached, ground_box);
  cv::Mat predicted;
  const double lines = best_of([&] { predicted = mivra::PredictedLinesInBox(cached, masks.ground, box); });
  const double overlap = best_of([&] { mivra::ScoreLineMasks(masks.lines(box), predicted, height, width); });
  // What a full score adds: the frame's edges; and a template's preparation, paid when the
  // template changes.
  const double edges = best_of([&] { mivra::FrameEdges::FromFrame(frame).Edges(); });
  const double prepare = best_of([&] { mivra::TemplateImage again(tmpl); });
  std::printf(" fit %.9f masks %.9f rules %.9f predicted %.9f lines %.9f edges %.9f prepare %.9f\n",
              fit, extract, rules, lines, overlap, edges, prepare);
  return 0;
}

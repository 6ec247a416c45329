// Times the single-frame score in the core: a full score (the frame's edges computed for
// the call) against one more keypoint set on a frame whose edges are already computed; the
// template warp against warpPerspective; and the steps of one more keypoint set.
//
// usage: projection_score_bench FRAME.png TEMPLATE.png KEYPOINTS.txt REPEAT [THREADS]
// KEYPOINTS.txt holds 32 lines "x y" (frame pixels). Prints "name value" pairs on one line:
// "full <s> cached <s> score <v> warp <s> cv_warp <s>" and the steps "fit", "masks",
// "rules", "predicted", "lines" (seconds), each the best time of REPEAT runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s FRAME TEMPLATE KEYPOINTS REPEAT\n", argv[0]);
    return 2;
  }
  const cv::Mat frame = cv::imread(argv[1], cv::IMREAD_COLOR);
  const cv::Mat tmpl = cv::imread(argv[2], cv::IMREAD_COLOR);
  mivra::Keypoints kps;
  std::ifstream in(argv[3]);
  double x, y;
  while (in >> x >> y) kps.emplace_back(x, y);
  const int repeat = std::atoi(argv[4]);
  if (argc == 6) cv::setNumThreads(std::atoi(argv[5]));  // OpenCV's own threads
  if (frame.empty() || tmpl.empty() || kps.empty() || repeat < 1) return 2;
  mivra::Keypoints template_kps;
  for (const cv::Point& p : mivra::TemplateKeypoints()) template_kps.emplace_back(p.x, p.y);

  using Clock = std::chrono::steady_clock;
  auto best_of = [repeat](auto&& fn) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeat; ++i) {
      const auto t0 = Clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
  };
  double score = 0;
  const double full = best_of([&] {
    const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(frame);
    score = mivra::ScoreKeypointsForFrame(template_kps, kps, tmpl, edges).score.value;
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
  std::printf(" fit %.9f masks %.9f rules %.9f predicted %.9f lines %.9f\n", fit, extract, rules,
              lines, overlap);
  return 0;
}

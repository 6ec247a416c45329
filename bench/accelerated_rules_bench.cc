// Times what every keypoint set with masks runs after its warp: the mask rules, the
// predicted lines in the ground's box and the batched scorer's Step 4 score, each against
// the plain OpenCV sequence that gives the same answer on the whole frame.
//
// usage: accelerated_rules_bench FRAME.png TEMPLATE.png KEYPOINTS.txt REPEAT
// Prints "name value" pairs on one line, in seconds (best of REPEAT): "rules" and
// "cv_rules", "predicted" and "cv_predicted", "score" and "cv_score", "predicted_mask" (the
// predicted lines as a mask rather than bits), and "valid" (1 when the set passed the rules,
// else the rules' times cover the rejection).
#include <malloc.h>

#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core_inputs.h"
#include "mivra/accelerated/batch_steps.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FRAME TEMPLATE KEYPOINTS REPEAT\n", argv[0]);
    return 2;
  }
  // Freed memory stays in the process, as in the host's long-lived process.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  cv::setNumThreads(1);
  mivra::CoreBenchInputs inputs;
  if (!inputs.Read(argv)) return 2;
  const cv::Mat& frame = inputs.frame;
  const int width = frame.cols, height = frame.rows;
  mivra::Keypoints template_kps;
  for (const cv::Point& p : mivra::TemplateKeypoints()) template_kps.emplace_back(p.x, p.y);
  const mivra::TemplateImage prepared(inputs.template_image);
  const mivra::Keypoints cleaned = mivra::CleanKeypoints(inputs.keypoints, width, height);
  const cv::Mat h = mivra::FitHomography(template_kps, cleaned);
  const cv::Mat grey = mivra::WarpTemplateGrey(prepared, h, width, height);
  const mivra::TemplateMasks masks = mivra::MasksFromGrey(grey);
  const mivra::FrameEdges edges = mivra::FrameEdges::FromFrame(frame);
  edges.Edges();
  auto best_of = [&inputs](auto&& fn) { return inputs.BestOf(fn); };

  cv::Rect ground_box, lines_box;
  bool valid = true;
  const double rules = best_of([&] {
    try {
      mivra::ValidateTemplateMasks(masks, &ground_box, &lines_box);
    } catch (const std::exception&) {
      valid = false;
    }
  });
  // The plain sequence of the rules on the whole masks, every step run.
  const double cv_rules = best_of([&] {
    volatile double sink = cv::countNonZero(masks.ground);
    sink = sink + cv::boundingRect(masks.ground).area();
    cv::Mat labels;
    sink = sink + cv::connectedComponents(masks.ground, labels, 8);
    sink = sink + cv::countNonZero(masks.lines) + cv::boundingRect(masks.lines).area();
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(masks.lines, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) sink = sink + cv::boundingRect(c).area();
  });
  std::printf("valid %d rules %.9f cv_rules %.9f", valid ? 1 : 0, rules, cv_rules);
  if (!valid) {
    std::printf("\n");
    return 0;
  }

  const mivra::SurvivorGround ground{0, &masks.ground, ground_box};
  const std::vector<mivra::FrameEdges> frames{edges};
  mivra::PredictedLinesSlot slot;
  const double predicted = best_of([&] { slot = mivra::PredictSurvivor(frames, ground); });
  const double cv_predicted = best_of([&] {
    cv::Mat cut, dilated, out;
    cv::bitwise_and(edges.Edges(), edges.Edges(), cut, masks.ground);
    cv::dilate(cut, dilated, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)),
               cv::Point(-1, -1), 3);
    cv::threshold(dilated, out, 0, 1, cv::THRESH_BINARY);
  });
  const double score = best_of([&] {
    mivra::ScoreSurvivor(inputs.keypoints, masks.lines(lines_box), lines_box, slot, height, width);
  });
  cv::Mat whole_predicted = cv::Mat::zeros(height, width, CV_8UC1);
  (slot.bits.words > 0 ? slot.bits.ToMask() : slot.mask).copyTo(whole_predicted(slot.box));
  const double cv_score = best_of([&] {
    cv::Mat both;
    cv::bitwise_and(masks.lines, whole_predicted, both);
    volatile double sink = cv::countNonZero(masks.lines) + cv::countNonZero(whole_predicted) +
                           cv::countNonZero(both);
    (void)sink;
  });
  // The predicted lines as a mask, as the single-frame score and the adjustment take them.
  const double predicted_mask = best_of([&] {
    mivra::PredictedLinesInBox(edges, masks.ground, slot.box);
  });
  std::printf(" predicted %.9f cv_predicted %.9f score %.9f cv_score %.9f predicted_mask %.9f\n",
              predicted, cv_predicted, score, cv_score, predicted_mask);
  return 0;
}

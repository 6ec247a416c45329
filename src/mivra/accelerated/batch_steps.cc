/*
 * Turns the surviving sets of a batch into predicted line masks and then into scores.
 * PredictSurvivor fills one slot with a box and the line bits inside it, and PredictSurvivorLines
 * does so for a whole batch on a thread pool. Both ScoreSurvivor overloads take such a slot,
 * reduce it and the expected lines to three pixel counts, and hand these to ScoreFromCounts for
 * the validity tests and the final ratio. Boxes are in frame coordinates throughout, which lets
 * the two sides be intersected directly.
 */
#include "mivra/accelerated/batch_steps.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/projection/score.h"
#include "mivra/util/output.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

// A float32 sum of 0/1 pixels is their count while the frame has at most 2^24 pixels.
float Count(const cv::Mat& mask) { return static_cast<float>(cv::countNonZero(mask)); }

}  // namespace

void PredictSurvivor(const std::vector<FrameEdges>& frames, const SurvivorGround& g,
                     PredictedLinesSlot* slot) {
  const FrameEdges& edges = frames[g.input_position];
  // A reused slot may still hold a mask from an earlier set, so it is dropped here; the result
  // goes into the bits.
  slot->mask = cv::Mat();
  slot->box = PredictedLinesBox(edges, g.ground_box);
  if (g.ground_bits != nullptr) {
    PredictedLineBitsInBox(edges, *g.ground_bits, slot->box, &slot->bits);
  } else {
    PredictedLineBitsInBox(edges, *g.ground, slot->box, &slot->bits);
  }
}

PredictedLinesSlot PredictSurvivor(const std::vector<FrameEdges>& frames, const SurvivorGround& g) {
  PredictedLinesSlot slot;
  PredictSurvivor(frames, g, &slot);
  return slot;
}

// For example, 16 sets on 2 processors get 4 threads, while 3 sets get 3.
size_t PredictedLinesWorkers(size_t k) { return std::min(k, std::max<size_t>(ProcessorCount(), 4)); }

std::vector<PredictedLinesSlot> PredictSurvivorLines(const std::vector<FrameEdges>& frames,
                                                     const std::vector<SurvivorGround>& grounds,
                                                     int h, int w) {
  const size_t k = grounds.size();
  std::vector<PredictedLinesSlot> slots(k);
  try {
    ParallelFor(k, PredictedLinesWorkers(k), [&](size_t i) {
      try {
        // Each task writes only its own preallocated element, so the tasks need no lock and the
        // results keep the input order.
        slots[i] = PredictSurvivor(frames, grounds[i]);
      } catch (const std::exception& e) {
        Log(LogLevel::kWarning, "Error in parallel mask extraction for batch " +
                                    std::to_string(i) + ": " + e.what());
        // The empty box makes ScoreSurvivor count no predicted pixels, so this set scores 0.0
        // while the others go on.
        slots[i] = PredictedLinesSlot{cv::Mat::zeros(0, 0, CV_8UC1), cv::Rect(0, 0, 0, 0)};
      }
    });
    (void)h;
    (void)w;
    return slots;
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning,
        std::string("Parallel mask extraction failed: ") + e.what() + ", falling back to sequential");
  }
  // Partial results are discarded and every set is computed again. No catch surrounds this loop,
  // so the first failure ends the call.
  slots.clear();
  for (size_t i = 0; i < k; ++i) slots.push_back(PredictSurvivor(frames, grounds[i]));
  return slots;
}

namespace {

// Step 4 from the set, the lines' box and the three pixel counts.
Score ScoreFromCounts(const Keypoints& set, const cv::Rect& lines_box, int h, int w,
                      float on_lines, float on_predicted, float overlapping) {
  // Bounding box of the expected lines: no +1 on either extent.
  const double bbox_area = static_cast<double>(lines_box.width - 1) * (lines_box.height - 1);
  const float frame_area = static_cast<float>(static_cast<double>(w) * h);
  // In a 1280x720 frame, a 641x361 box gives 640 * 360 / 921600 = 0.25 and passes. A box one pixel
  // wide or high has area 0 and fails.
  const bool bbox_valid = static_cast<float>(bbox_area) / frame_area >= 0.2f;

  // Keypoint extent on the present pairs, with the host's min()/max() (first extreme wins).
  bool keypoints_valid = true;
  // With no present pair the extremes stay 0, which passes both tests below in a frame of positive
  // size.
  bool any = false;
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (const Keypoint& p : set) {
    if (IsMissingKeypoint(p)) continue;
    if (!any) {
      min_x = max_x = p.x;
      min_y = max_y = p.y;
      any = true;
      continue;
    }
    if (p.x < min_x) min_x = p.x;
    if (p.x > max_x) max_x = p.x;
    if (p.y < min_y) min_y = p.y;
    if (p.y > max_y) max_y = p.y;
  }
  // Rejects keypoints lying wholly beyond one side of the frame. Partial overlap is accepted, and
  // so is an extent of exactly twice the frame size.
  if (max_x < 0 || max_y < 0 || min_x >= w || min_y >= h) {
    keypoints_valid = false;
  } else if (max_x - min_x > 2.0 * w || max_y - min_y > 2.0 * h) {
    keypoints_valid = false;
  }

  const float rest = on_predicted - overlapping;
  const float total = on_lines + on_predicted - overlapping;
  // With 1000 expected, 3000 predicted and 500 shared pixels, this is 2500 / 3500, about 0.71,
  // which passes, and the score is 500 / 1000 = 0.5. The small term matters only when the total is
  // 0, where it avoids 0 / 0.
  const bool rest_valid = rest / (total + 1e-8f) < 0.9f;

  if (!(bbox_valid && keypoints_valid && rest_valid)) return Score::Float(0.0);
  const float s = overlapping / (on_lines + 1e-8f);
  const double value = static_cast<double>(s);
  return Score::Float(value > 0 ? std::min(value, 1.0) : 0.0);
}

}  // namespace

Score ScoreSurvivor(const Keypoints& set, const cv::Mat& lines, const cv::Rect& lines_box,
                    const PredictedLinesSlot& predicted, int h, int w, long long lines_count) {
  // Pixel counts, on the boxes that hold every non-zero pixel.
  const float on_lines = lines_count >= 0 ? static_cast<float>(lines_count) : Count(lines);
  float on_predicted = 0.0f, overlapping = 0.0f;
  const cv::Rect common = lines_box & predicted.box;
  const bool packed = predicted.bits.words > 0;
  if (predicted.box.empty()) {
    // no predicted pixel
  } else if (packed && lines.type() == CV_8UC1 && lines.dims == 2) {
    on_predicted = static_cast<float>(CountLineBits(predicted.bits));
    if (!common.empty()) {
      overlapping = static_cast<float>(CountOverlapBits(lines, lines_box, predicted.bits, common));
    }
  } else {
    const cv::Mat mask = packed ? predicted.bits.ToMask() : predicted.mask;
    on_predicted = Count(mask);
    if (!common.empty()) {
      // Each mask starts at its own box's corner, so the shared rectangle is shifted per mask.
      // With lines_box at (100, 50) and common at (120, 60), the cut starts at (20, 10).
      const cv::Mat a = lines(common - lines_box.tl());
      const cv::Mat b = mask(common - predicted.box.tl());
      overlapping = static_cast<float>(CountOverlap(a, b));
    }
  }
  return ScoreFromCounts(set, lines_box, h, w, on_lines, on_predicted, overlapping);
}

Score ScoreSurvivor(const Keypoints& set, const BitImage& lines, const cv::Rect& lines_box,
                    const PredictedLinesSlot& predicted, int h, int w, long long lines_count) {
  const bool packed = predicted.bits.words > 0;
  if (!packed && !predicted.box.empty()) {
    const cv::Mat mask = lines.ToMask();
    // The other overload expects lines already cut to lines_box, so the whole-frame mask is
    // cropped first.
    return ScoreSurvivor(set, mask(lines_box), lines_box, predicted, h, w, lines_count);
  }
  float on_predicted = 0.0f, overlapping = 0.0f;
  const cv::Rect common = lines_box & predicted.box;
  if (!predicted.box.empty()) {
    on_predicted = static_cast<float>(CountLineBits(predicted.bits));
    if (!common.empty()) {
      overlapping = static_cast<float>(CountOverlapBits(lines, predicted.bits, common));
    }
  }
  // The count is used as given and not recomputed from the bits, so the caller must pass the real
  // one.
  const float on_lines = static_cast<float>(lines_count);
  return ScoreFromCounts(set, lines_box, h, w, on_lines, on_predicted, overlapping);
}

}  // namespace mivra

// The batched evaluation (evaluate_keypoints_batch_gpu) in chunks of candidate sets.
//
// Per-pixel tensors exist for one chunk at a time; between chunks only 8-bit masks are kept.
// Every set's inverse, grid product and sampled values are the same whatever the chunk size,
// so the scores, lines and records are those of one pass over the whole batch.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/device.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

constexpr int kCornerSlots[4] = {5, 29, 24, 0};  // bottom-left, bottom-right, top-right, top-left

std::string Seconds(double seconds) { return FormatFixed(seconds, 3) + "s"; }

// Step 1 for one set: its homography, or nothing when it is dropped (fewer than 4 present
// pairs, or twisted projected corners). A fit without a matrix fails at the corner
// projection, as the plain sequence fails there.
std::optional<cv::Mat> FitSet(const Keypoints& template_keypoints, const Keypoints& set) {
  size_t n_pairs = 0;
  const size_t n = std::min(template_keypoints.size(), set.size());
  for (size_t i = 0; i < n; ++i) n_pairs += IsMissingKeypoint(set[i]) ? 0 : 1;
  if (n_pairs < 4) return std::nullopt;
  cv::Mat homography;
  try {
    homography = FitHomography(template_keypoints, set);
  } catch (const ValueError&) {
    homography = cv::Mat();  // no matrix: the corner projection below raises OpenCV's error
  }
  const std::array<cv::Point2f, 4> corners = ProjectTemplateCorners(template_keypoints, homography);
  if (IsBowtie(corners)) return std::nullopt;
  return homography;
}

// Per-pixel bytes of one set in a chunk: the grid product and its quotients, the normalised
// grid, the sampled and clamped template, the grey and the two comparisons.
size_t BytesPerSet(int64_t h, int64_t w, int64_t channels) {
  return static_cast<size_t>(h) * static_cast<size_t>(w) * (4 * (16 + 2 * channels) + 4);
}

cv::Mat MaskFromBoolTensor(const torch::Tensor& mask) {
  const torch::Tensor bytes = mask.to(torch::kCPU).to(torch::kUInt8).contiguous();
  cv::Mat out(static_cast<int>(bytes.size(0)), static_cast<int>(bytes.size(1)), CV_8UC1);
  std::memcpy(out.data, bytes.data_ptr(), out.total());
  return out;
}

// What Step 3 keeps of a set whose masks pass every rule.
struct SurvivingSet {
  size_t input_position = 0;
  cv::Mat ground;      // whole-frame 0/1 ground mask
  cv::Rect ground_box;
  cv::Mat lines;       // 0/1 expected lines, cut to lines_box
  cv::Rect lines_box;  // bounding box of the expected lines (inside ground_box)
};

}  // namespace

std::vector<Score> BatchGpuScores(const Keypoints& template_keypoints,
                                  const std::vector<Keypoints>& sets,
                                  const std::vector<FrameEdges>& frames,
                                  const TemplateImage& template_image,
                                  const BatchGpuInputs& inputs, const std::string& device_text,
                                  const BatchScoringOptions& options) {
  const size_t batch_size = frames.size();
  const int64_t h = frames[0].height();
  const int64_t w = frames[0].width();
  const double total_start = WallClockSeconds();
  c10::InferenceMode inference_guard;
  CallingThreadOnly one_thread;

  // Step 1: homographies.
  const double step1_start = total_start;
  std::vector<cv::Mat> homographies;
  std::vector<size_t> valid_indices;
  for (size_t i = 0; i < sets.size() && i < batch_size; ++i) {
    if (i < inputs.step1_errors.size() && inputs.step1_errors[i]) {
      std::rethrow_exception(inputs.step1_errors[i]);
    }
    std::optional<cv::Mat> homography = FitSet(template_keypoints, sets[i]);
    if (!homography) continue;
    homographies.push_back(*homography);
    valid_indices.push_back(i);
  }
  if (homographies.empty()) return std::vector<Score>(batch_size, Score::Float(0.0));
  PrintLine("[Batch GPU] Step 1 (Homographies): " + Seconds(WallClockSeconds() - step1_start) +
            " for " + std::to_string(batch_size) + " candidates");
  const size_t n_sets = homographies.size();

  // Step 2 (the warp) and the first half of Step 3 (grey, masks, flags), chunk by chunk.
  const double step2_start = WallClockSeconds();
  if (inputs.template_error) std::rethrow_exception(inputs.template_error);
  const torch::Device device(device_text);
  // One channel stands for three when the template's channels are equal everywhere: the
  // sampled values of a channel do not depend on the others.
  const cv::Mat& source = template_image.grey().empty() ? template_image.image()
                                                        : template_image.grey();
  const bool source_is_grey_of_colour = !template_image.grey().empty();
  torch::Tensor template_tensor =
      TensorFromMat(source).to(device).to(torch::kFloat32);
  if (template_tensor.dim() == 2) template_tensor = template_tensor.unsqueeze(-1);
  const int64_t channels = template_tensor.size(2);
  const torch::Tensor template_chw = template_tensor.permute({2, 0, 1}).contiguous().unsqueeze(0);

  std::vector<double> h_values;
  h_values.reserve(n_sets * 9);
  for (const cv::Mat& m : homographies) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) h_values.push_back(m.at<double>(r, c));
    }
  }
  const torch::Tensor h_tensors =
      torch::from_blob(h_values.data(), {static_cast<int64_t>(n_sets), 3, 3}, torch::kFloat64)
          .to(device)
          .to(torch::kFloat32);
  const torch::Tensor h_inv = torch::inverse(h_tensors);
  const torch::Tensor grid = OutputPixelGrid(h, w, device);
  double step2_seconds = WallClockSeconds() - step2_start;

  // A frame without pixels needs no memory per set: one chunk (the division by its 0 bytes
  // ended the process).
  size_t chunk = std::max<size_t>(
      1, options.memory_budget_bytes / std::max<size_t>(1, BytesPerSet(h, w, channels)));
  if (options.max_sets_per_chunk > 0) chunk = std::min(chunk, options.max_sets_per_chunk);

  double step3_seconds = 0;
  std::vector<SurvivingSet> survivors;
  for (size_t begin = 0; begin < n_sets; begin += chunk) {
    const size_t end = std::min(n_sets, begin + chunk);
    const int64_t n = static_cast<int64_t>(end - begin);
    const double warp_start = WallClockSeconds();
    torch::Tensor warped = SampleThroughInverse(
        template_chw.expand({n, channels, template_chw.size(2), template_chw.size(3)}),
        h_inv.narrow(0, static_cast<int64_t>(begin), n), grid, h, w);
    warped = warped.permute({0, 2, 3, 1});
    if (channels == 1) warped = warped.squeeze(-1);
    warped = torch::clamp(warped, 0.0, 255.0);
    const double grey_start = WallClockSeconds();
    step2_seconds += grey_start - warp_start;

    const GreyMasks masks_batch = MasksOfWarpedBatch(warped, source_is_grey_of_colour);
    warped.reset();
    for (int64_t j = 0; j < n; ++j) {
      TemplateMasks masks{MaskFromBoolTensor(masks_batch.ground[j]),
                          MaskFromBoolTensor(masks_batch.lines[j])};
      SurvivingSet kept;
      try {
        ValidateTemplateMasks(masks, &kept.ground_box, &kept.lines_box);
      } catch (const std::exception&) {
        continue;  // the set's flag is false; no message
      }
      kept.input_position = valid_indices[begin + static_cast<size_t>(j)];
      kept.ground = masks.ground;
      kept.lines = masks.lines(kept.lines_box).clone();
      survivors.push_back(std::move(kept));
    }
    step3_seconds += WallClockSeconds() - grey_start;
  }
  PrintLine("[Batch GPU] Step 2 (Warp): " + Seconds(step2_seconds) + " for " +
            std::to_string(n_sets) + " items");
  if (survivors.empty()) return std::vector<Score>(batch_size, Score::Float(0.0));

  // Step 3, second half: the predicted lines of each surviving set inside its ground.
  const double lines_start = WallClockSeconds();
  const size_t k = survivors.size();
  std::vector<SurvivorGround> grounds;
  grounds.reserve(k);
  for (const SurvivingSet& s : survivors) {
    grounds.push_back({s.input_position, &s.ground, s.ground_box});
  }
  const std::vector<PredictedLinesSlot> predicted =
      PredictSurvivorLines(frames, grounds, static_cast<int>(h), static_cast<int>(w));
  step3_seconds += WallClockSeconds() - lines_start;
  PrintLine("[Batch GPU] Step 3 (Mask extraction): " + Seconds(step3_seconds) + " for " +
            std::to_string(k) + " items");

  // Step 4: validity tests and scores.
  const double step4_start = WallClockSeconds();
  for (const SurvivingSet& s : survivors) {
    const size_t p = s.input_position;
    if (p < inputs.step4_errors.size() && inputs.step4_errors[p]) {
      std::rethrow_exception(inputs.step4_errors[p]);
    }
  }
  std::vector<Score> scores(batch_size, Score::Float(0.0));
  for (size_t i = 0; i < k; ++i) {
    const SurvivingSet& s = survivors[i];
    scores[s.input_position] = ScoreSurvivor(sets[s.input_position], s.lines, s.lines_box,
                                             predicted[i], static_cast<int>(h), static_cast<int>(w));
  }
  const double step4_end = WallClockSeconds();
  PrintLine("[Batch GPU] Step 4 (Validations): " + Seconds(step4_end - step4_start));
  PrintLine("[Batch GPU] Total time: " + Seconds(step4_end - total_start) + " for " +
            std::to_string(batch_size) + " candidates (" + std::to_string(k) + " valid)");
  return scores;
}

}  // namespace mivra

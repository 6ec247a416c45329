// The batched evaluation (evaluate_keypoints_batch_gpu) in chunks of candidate sets.
//
// Per-pixel tensors exist for one chunk at a time; between chunks only 8-bit masks are kept.
// Every set's inverse, grid product and sampled values are the same whatever the chunk size,
// so the scores, lines and records are those of one pass over the whole batch.
#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "mivra/imaging/scratch.h"
#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/device.h"
#include "mivra/accelerated/sampled_masks.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/masks.h"
#include "mivra/imaging/regions.h"
#include "mivra/projection/score.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"
#include "mivra/util/kept_value.h"
#include "mivra/util/output.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/process_wide.h"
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

// Step 1 over the batch: the fitted sets' homographies and input positions, in order.
struct StepOneFits {
  std::vector<cv::Mat> homographies;
  std::vector<size_t> valid_indices;
};

// The fits of sets [0, n) on a pool while cores are idle (each ~75 us; one after another they
// would keep them idle), else on the calling thread (handing them to a pool thread would only
// add two wake-ups).
BatchFits FitFirstSets(const Keypoints& template_keypoints, const std::vector<Keypoints>& sets,
                       size_t n) {
  BatchFits fits;
  fits.homographies.resize(n);
  fits.errors.resize(n);
  const auto fit = [&](size_t i) {
    try {
      fits.homographies[i] = FitSet(template_keypoints, sets[i]);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fits.errors[i] = std::current_exception();
    }
  };
  // One worker: the loop runs the fits on the calling thread.
  const size_t workers = IdleCores() == 0 ? 1 : PredictedLinesWorkers(n);
  ParallelForOrInTurn(n, workers, fit);
  return fits;
}

// Step 1 over the batch, from the fits made ahead (`ahead`, when it covers the sets) or made
// here: the sets read in input order as one loop over them reads them, the first set with an
// injected Step 1 error or a failing fit throwing that error. A fit is pure, so fitting the
// sets after it as well changes nothing.
StepOneFits FitSets(const Keypoints& template_keypoints, const std::vector<Keypoints>& sets,
                    size_t batch_size, const BatchGpuInputs& inputs, const BatchFits* ahead) {
  const size_t n = std::min(sets.size(), batch_size);
  BatchFits own;
  if (ahead == nullptr || ahead->homographies.size() < n) {
    own = FitFirstSets(template_keypoints, sets, n);
    ahead = &own;
  }
  StepOneFits out;
  for (size_t i = 0; i < n; ++i) {
    if (i < inputs.step1_errors.size() && inputs.step1_errors[i]) {
      std::rethrow_exception(inputs.step1_errors[i]);
    }
    if (ahead->errors[i]) std::rethrow_exception(ahead->errors[i]);
    if (!ahead->homographies[i]) continue;
    out.homographies.push_back(*ahead->homographies[i]);
    out.valid_indices.push_back(i);
  }
  return out;
}

// Per-pixel bytes of one set in a chunk: the grid product and its quotients, the normalised
// grid, the sampled and clamped template, the grey and the two comparisons.
size_t BytesPerSet(int64_t h, int64_t w, int64_t channels) {
  return static_cast<size_t>(h) * static_cast<size_t>(w) * (4 * (16 + 2 * channels) + 4);
}

// A set that passed the mask rules: its input position and its Step 4 score.
struct SurvivorScore {
  size_t input_position = 0;
  Score score = Score::Float(0.0);
};

// Steps 2 and 3 of every set: the survivors in batch order, or `empty` when none survived
// (the Step 2 line printed, no Step 3 line).
struct Survivors {
  bool empty = true;
  std::vector<SurvivorScore> sets;
  double step3_seconds = 0;
};

int Int(int64_t v) { return static_cast<int>(v); }

// Pixels a row band of OpMasks holds at least (as the gathered pixels of the sampled masks, so
// that the ops take the whole frame's kernels) and about how many: a band's tensors stay in
// cache and a band takes a few milliseconds.
constexpr int64_t kBandMinPixels = 64;
constexpr int64_t kBandPixels = 65536;

// A bool tensor of rows x w as 0/1 bytes into rows y0.. of the continuous CV_8UC1 `mask`.
void PutMaskRows(const torch::Tensor& bits, int64_t y0, cv::Mat* mask) {
  const torch::Tensor bytes = bits.to(torch::kCPU).to(torch::kUInt8).contiguous();
  if (bytes.numel() > 0) {
    std::memcpy(mask->ptr(static_cast<int>(y0)), bytes.data_ptr(),
                static_cast<size_t>(bytes.numel()));
  }
}

// The masks of sets [begin, begin + n) of `h_inv` by the whole chain of ops. On the CPU, where
// the ops give a pixel the value they give it over the whole frame (what
// SampledMasksAgreeWithOps checks for the gathered pixels), over row bands of the frame, the
// sets' bands on a pool: every core the process may use, and Ctrl-C between bands. Elsewhere
// the n frames at once, libtorch's ops on the cores no loop holds (their values do not depend
// on the thread count), Ctrl-C between the ops.
std::vector<TemplateMasks> OpMasks(const torch::Tensor& template_chw, const torch::Tensor& h_inv,
                                   size_t begin, int64_t n, int64_t h, int64_t w,
                                   bool equal_three) {
  const torch::Device device = template_chw.device();
  const int64_t channels = template_chw.size(1);
  std::vector<TemplateMasks> masks(static_cast<size_t>(n));
  if (!device.is_cpu() || h * w < kBandMinPixels || !SampledMasksAgreeWithOps()) {
    CoreShare cores(AvailableCores());
    OpsThreads ops_threads(static_cast<int>(cores.threads()));
    const GreyMasks batch = SampledGreyMasks(
        template_chw.expand({n, channels, template_chw.size(2), template_chw.size(3)}),
        h_inv.narrow(0, static_cast<int64_t>(begin), n), OutputPixelGrid(h, w, device), h, w,
        equal_three);
    for (int64_t j = 0; j < n; ++j) {
      masks[static_cast<size_t>(j)] = {MaskFromBoolTensor(batch.ground[j]),
                                       MaskFromBoolTensor(batch.lines[j])};
    }
    return masks;
  }
  const int64_t band_rows = std::max((kBandMinPixels + w - 1) / w, kBandPixels / w);
  // The last band takes the rows left over too: no band holds fewer than kBandMinPixels.
  const int64_t bands = std::max<int64_t>(1, h / band_rows);
  for (TemplateMasks& m : masks) {
    m.ground.create(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
    m.lines.create(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
  }
  const auto band = [&](size_t t) {
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    CheckInterruption();
    const int64_t j = static_cast<int64_t>(t) / bands, k = static_cast<int64_t>(t) % bands;
    const int64_t y0 = k * band_rows;
    const int64_t rows = k == bands - 1 ? h - y0 : band_rows;
    const GreyMasks bits = SampledGreyMasks(
        template_chw, h_inv.narrow(0, static_cast<int64_t>(begin) + j, 1),
        OutputPixelRows(y0, rows, w, device), rows, w, equal_three);
    PutMaskRows(bits.ground[0], y0, &masks[static_cast<size_t>(j)].ground);
    PutMaskRows(bits.lines[0], y0, &masks[static_cast<size_t>(j)].lines);
  };
  const size_t tasks = static_cast<size_t>(n * bands);
  ParallelForOrInTurn(tasks, std::max<size_t>(AvailableCores(), 1), band);
  return masks;
}

// The whole-frame tensor ops, chunk by chunk, then the predicted lines of the survivors on
// their pool.
Survivors OpSurvivors(const torch::Tensor& template_chw, const torch::Tensor& h_inv,
                      const std::vector<size_t>& valid_indices, const std::vector<Keypoints>& sets,
                      const std::vector<FrameEdges>& frames, int64_t h, int64_t w,
                      int64_t channels, bool channel_of_equal_three,
                      const BatchScoringOptions& options, double step2_start) {
  struct Kept {
    size_t input_position;
    cv::Mat ground;  // whole frame
    cv::Rect ground_box;
    cv::Mat lines;  // cut to lines_box
    cv::Rect lines_box;
  };
  const size_t n_sets = valid_indices.size();
  double step2_seconds = WallClockSeconds() - step2_start;
  double step3_seconds = 0;
  // A frame without pixels needs no memory per set: one chunk (the division by its 0 bytes
  // ended the process).
  size_t chunk = std::max<size_t>(
      1, options.memory_budget_bytes / std::max<size_t>(1, BytesPerSet(h, w, channels)));
  if (options.max_sets_per_chunk > 0) chunk = std::min(chunk, options.max_sets_per_chunk);
  std::vector<Kept> kept;
  for (size_t begin = 0; begin < n_sets; begin += chunk) {
    CheckInterruption();
    const size_t end = std::min(n_sets, begin + chunk);
    const int64_t n = static_cast<int64_t>(end - begin);
    const double warp_start = WallClockSeconds();
    std::vector<TemplateMasks> chunk_masks =
        OpMasks(template_chw, h_inv, begin, n, h, w, channel_of_equal_three);
    const double grey_start = WallClockSeconds();
    step2_seconds += grey_start - warp_start;
    for (int64_t j = 0; j < n; ++j) {
      TemplateMasks& masks = chunk_masks[static_cast<size_t>(j)];
      cv::Rect ground_box, lines_box;
      try {
        ValidateTemplateMasks(masks, &ground_box, &lines_box);
      } catch (const std::exception&) {
        continue;  // the set's flag is false; no message
      }
      kept.push_back({valid_indices[begin + static_cast<size_t>(j)], masks.ground, ground_box,
                      masks.lines(lines_box).clone(), lines_box});
    }
    step3_seconds += WallClockSeconds() - grey_start;
  }
  PrintLine("[Batch GPU] Step 2 (Warp): " + Seconds(step2_seconds) + " for " +
            std::to_string(n_sets) + " items");
  Survivors out;
  if (kept.empty()) return out;
  out.empty = false;
  const double lines_start = WallClockSeconds();
  std::vector<SurvivorGround> grounds;
  for (const Kept& s : kept) grounds.push_back({s.input_position, &s.ground, s.ground_box});
  const std::vector<PredictedLinesSlot> predicted =
      PredictSurvivorLines(frames, grounds, Int(h), Int(w));
  for (size_t i = 0; i < kept.size(); ++i) {
    const Kept& s = kept[i];
    out.sets.push_back({s.input_position, ScoreSurvivor(sets[s.input_position], s.lines,
                                                        s.lines_box, predicted[i], Int(h), Int(w))});
  }
  out.step3_seconds = step3_seconds + WallClockSeconds() - lines_start;
  return out;
}

// Each set on its own from warp to score, the sets on a pool: the masks sampled from the
// template's constant areas (undecided pixels by the ops), the mask rules, the predicted
// lines inside the ground and the Step 4 score. Nothing frame-sized outlives its set.
Survivors SampledSurvivors(const SampledTemplate& source, const torch::Tensor& h_inv,
                           const std::vector<size_t>& valid_indices,
                           const std::vector<Keypoints>& sets,
                           const std::vector<FrameEdges>& frames, int64_t h, int64_t w,
                           double step2_start) {
  struct Outcome {
    bool survived = false;
    SurvivorScore score;
    std::optional<std::string> line_error;  // the predicted-line task failed
    double mask_seconds = 0, line_seconds = 0;
  };
  const size_t n_sets = valid_indices.size();
  std::vector<Outcome> outcomes(n_sets);
  // `lines_too`: go on to the predicted lines and the score; `catch_lines`: a failing
  // predicted-line task gives no predicted pixel (else its error propagates).
  auto run = [&](size_t i, bool lines_too, bool catch_lines) {
    c10::InferenceMode inference_guard;
    CallingThreadOnly one_thread;
    CheckInterruption();
    Outcome& o = outcomes[i];
    o = Outcome{};
    o.score.input_position = valid_indices[i];
    const double t0 = WallClockSeconds();
    // Kept by the thread: their storage serves the thread's next set.
    struct SetMasks {};
    struct GroundRuns {};
    struct LineRuns {};
    TemplateMaskBits& masks = ThreadScratchValue<TemplateMaskBits, SetMasks>();
    MaskRuns& ground_runs = ThreadScratchValue<MaskRuns, GroundRuns>();
    MaskRuns& line_runs = ThreadScratchValue<MaskRuns, LineRuns>();
    SampledTemplateMaskBits(source, h_inv.narrow(0, static_cast<int64_t>(i), 1), Int(h), Int(w),
                            &masks);
    // The mask rules on the runs of the bits.
    const double elements = static_cast<double>(h) * static_cast<double>(w);
    const size_t words = static_cast<size_t>(masks.ground.words);
    try {
      ScanBitRuns(masks.ground.bits.data(), words, Int(h), Int(w), &ground_runs);
      ValidateGroundRuns(ground_runs, elements);
      ScanBitRuns(masks.lines.bits.data(), words, Int(h), Int(w), &line_runs);
      ValidateLineRuns(line_runs, elements);
      o.survived = true;
    } catch (const std::exception&) {
    }
    const double t1 = WallClockSeconds();
    o.mask_seconds = t1 - t0;
    if (!o.survived || !lines_too) return;
    const cv::Rect ground_box = ground_runs.box, lines_box = line_runs.box;
    const long long lines_count = line_runs.count;
    struct SetPredictedLines {};
    PredictedLinesSlot& predicted = ThreadScratchValue<PredictedLinesSlot, SetPredictedLines>();
    SurvivorGround ground{o.score.input_position, nullptr, ground_box};
    ground.ground_bits = &masks.ground;
    if (catch_lines) {
      try {
        PredictSurvivor(frames, ground, &predicted);
      } catch (const std::exception& e) {
        o.line_error = e.what();
        predicted.mask = cv::Mat::zeros(0, 0, CV_8UC1);
        predicted.box = cv::Rect(0, 0, 0, 0);
        predicted.bits.words = 0;
      }
    } else {
      PredictSurvivor(frames, ground, &predicted);
    }
    o.score.score = ScoreSurvivor(sets[o.score.input_position], masks.lines, lines_box, predicted,
                                  Int(h), Int(w), lines_count);
    o.line_seconds = WallClockSeconds() - t1;
  };

  std::optional<std::string> pool_error;
  const double phase_start = WallClockSeconds();
  try {
    ParallelFor(n_sets, PredictedLinesWorkers(n_sets), [&](size_t i) { run(i, true, true); });
  } catch (const ThreadStartRefused& e) {
    // Not one thread started, so no set has run.
    pool_error = e.what();
    for (size_t i = 0; i < n_sets; ++i) run(i, false, false);  // the flags alone
  }
  // The phase's wall time split between the steps as their work was.
  double mask_work = 0, line_work = 0;
  for (const Outcome& o : outcomes) {
    mask_work += o.mask_seconds;
    line_work += o.line_seconds;
  }
  const double phase = WallClockSeconds() - phase_start;
  const double mask_share = mask_work + line_work > 0 ? mask_work / (mask_work + line_work) : 1.0;
  PrintLine("[Batch GPU] Step 2 (Warp): " +
            Seconds(phase_start - step2_start + phase * mask_share) + " for " +
            std::to_string(n_sets) + " items");
  Survivors out;
  for (const Outcome& o : outcomes) out.empty = out.empty && !o.survived;
  if (out.empty) return out;
  const double lines_start = WallClockSeconds();
  if (pool_error) {
    Log(LogLevel::kWarning, "Parallel mask extraction failed: " + *pool_error +
                                ", falling back to sequential");
    for (size_t i = 0; i < n_sets; ++i) {
      if (outcomes[i].survived) run(i, true, false);
    }
  }
  size_t position = 0;
  for (const Outcome& o : outcomes) {
    if (!o.survived) continue;
    if (o.line_error) {
      Log(LogLevel::kWarning, "Error in parallel mask extraction for batch " +
                                  std::to_string(position) + ": " + *o.line_error);
    }
    out.sets.push_back(o.score);
    ++position;
  }
  out.step3_seconds = phase * (1.0 - mask_share) + WallClockSeconds() - lines_start;
  return out;
}

// The last `Value` made from a template by `make`, kept with a copy of its pixels and served
// again for the same pixels (compared in full on every call, a pass far cheaper than the
// making and its fresh pages), so a template changed in place is never served stale. One
// kept value per `Tag`; the value is only ever read. Made once for the same pixels, with no
// lock held (kept_value.h).
template <typename Tag, typename Value, typename Make>
Value KeptForPixels(const cv::Mat& source, Make&& make) {
  struct Kept {
    cv::Mat pixels;
    Value value;
  };
  // Never destroyed: outlives every call at exit.
  static std::atomic<KeptValue<Kept>*> made{nullptr};
  return MadeOnce(made, [] { return new KeptValue<Kept>; })
      .Get([&](const Kept& k) { return SamePixels(k.pixels, source); },
            [&] { return Kept{source.clone(), make()}; })
      .value;
}

// The template as the 1 x C x th x tw float32 tensor the sampling reads; on the CPU kept for
// the next call with the same pixels.
torch::Tensor TemplateChw(const cv::Mat& source, const torch::Device& device) {
  const auto convert = [&] {
    torch::Tensor t = TensorFromMat(source).to(device).to(torch::kFloat32);
    if (t.dim() == 2) t = t.unsqueeze(-1);
    return t.permute({2, 0, 1}).contiguous().unsqueeze(0);
  };
  if (!device.is_cpu() || source.dims != 2) return convert();
  struct Chw {};
  return KeptForPixels<Chw, torch::Tensor>(source, convert);
}

// The table of a colour template's GreyStandIn (empty for another type, or a template not
// piecewise constant enough), kept for the next call with the same pixels.
std::shared_ptr<const TemplateWarpTable> StandInTable(const cv::Mat& colour) {
  const auto make = [&] {
    const int cn = colour.channels();
    if (colour.depth() != CV_8U || (cn != 3 && cn != 4) || colour.dims != 2 || colour.empty()) {
      return std::make_shared<const TemplateWarpTable>();
    }
    return std::make_shared<const TemplateWarpTable>(
        TemplateWarpTable::FromGrey(GreyStandIn(colour), kMaskLevels));
  };
  struct StandIn {};
  return KeptForPixels<StandIn, std::shared_ptr<const TemplateWarpTable>>(colour, make);
}

// The channels the grey reads (0, 1 and 2) of a template of more channels than a colour image
// holds; else the template itself. Each channel's samples are its own, so the masks are those
// of the whole template, without sampling hundreds of channels the grey never reads.
cv::Mat ChannelsTheGreyReads(const cv::Mat& image) {
  if (image.dims != 2 || image.channels() <= 4) return image;
  cv::Mat three(image.rows, image.cols, CV_MAKETYPE(image.depth(), 3));
  const int from_to[] = {0, 0, 1, 1, 2, 2};
  cv::mixChannels(&image, 1, &three, 1, from_to, 3);
  return three;
}

}  // namespace

BatchFits FitBatchSets(const Keypoints& template_keypoints, const std::vector<Keypoints>& sets) {
  return FitFirstSets(template_keypoints, sets, sets.size());
}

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
  const StepOneFits fits = FitSets(template_keypoints, sets, batch_size, inputs, options.fits);
  const std::vector<cv::Mat>& homographies = fits.homographies;
  const std::vector<size_t>& valid_indices = fits.valid_indices;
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
  const bool source_is_grey_of_colour = !template_image.grey().empty();
  const cv::Mat colour =
      source_is_grey_of_colour ? cv::Mat() : ChannelsTheGreyReads(template_image.image());
  const cv::Mat& source = source_is_grey_of_colour ? template_image.grey() : colour;
  const torch::Tensor template_chw = TemplateChw(source, device);
  const int64_t channels = template_chw.size(1);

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

  // The masks decided from the template's constant areas: of its grey channel, or of a
  // colour template's rounded grey with half a level's slack.
  SampledTemplate sampled_source{template_chw, &template_image.warp_table(), true, 0.0};
  std::shared_ptr<const TemplateWarpTable> stand_in;
  bool sampled = options.decide_from_template && device.is_cpu() && SampledMasksAgreeWithOps();
  if (sampled && !source_is_grey_of_colour) {
    stand_in = StandInTable(colour);
    sampled_source = SampledTemplate{template_chw, stand_in.get(), false, kStandInSlack};
  }
  sampled = sampled && !sampled_source.table->empty();
  Survivors survivors =
      sampled ? SampledSurvivors(sampled_source, h_inv, valid_indices, sets, frames, h, w,
                                 step2_start)
              : OpSurvivors(template_chw, h_inv, valid_indices, sets, frames, h, w, channels,
                            source_is_grey_of_colour, options, step2_start);
  if (survivors.empty) return std::vector<Score>(batch_size, Score::Float(0.0));
  const size_t k = survivors.sets.size();
  PrintLine("[Batch GPU] Step 3 (Mask extraction): " + Seconds(survivors.step3_seconds) +
            " for " + std::to_string(k) + " items");

  // Step 4: validity tests and scores (computed with the predicted lines; written back here).
  const double step4_start = WallClockSeconds();
  for (const SurvivorScore& s : survivors.sets) {
    const size_t p = s.input_position;
    if (p < inputs.step4_errors.size() && inputs.step4_errors[p]) {
      std::rethrow_exception(inputs.step4_errors[p]);
    }
  }
  std::vector<Score> scores(batch_size, Score::Float(0.0));
  for (const SurvivorScore& s : survivors.sets) scores[s.input_position] = s.score;
  const double step4_end = WallClockSeconds();
  PrintLine("[Batch GPU] Step 4 (Validations): " + Seconds(step4_end - step4_start));
  PrintLine("[Batch GPU] Total time: " + Seconds(step4_end - total_start) + " for " +
            std::to_string(batch_size) + " candidates (" + std::to_string(k) + " valid)");
  return scores;
}

}  // namespace mivra

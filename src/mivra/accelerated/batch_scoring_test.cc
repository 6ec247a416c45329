#include "mivra/accelerated/batch_scoring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/nn/functional/vision.h>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/tensor_ops.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/util/output.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {
namespace {

// A broadcast-like view: the template corners mapped onto a trapezoid whose bottom corners
// lie outside the frame.
cv::Mat ViewHomography(int w, int h) {
  const std::vector<cv::Point2f> src = {{5, 5}, {1045, 5}, {1045, 675}, {5, 675}};
  const std::vector<cv::Point2f> dst = {{0.16f * w, 0.17f * h}, {0.84f * w, 0.17f * h},
                                        {1.12f * w, 0.95f * h}, {-0.12f * w, 0.95f * h}};
  return cv::getPerspectiveTransform(src, dst);
}

struct Scene {
  cv::Mat frame;
  Keypoints truth;  // 32 entries, (0, 0) off the frame
};

// The template warped into a noisy dark frame: lines white on grey ground.
Scene MakeScene(int w, int h) {
  const cv::Mat hom = ViewHomography(w, h);
  cv::Mat frame;
  cv::warpPerspective(DrawPitchTemplate(), frame, hom, cv::Size(w, h));
  cv::Mat noise(h, w, CV_8UC3);
  cv::randu(noise, 0, 12);
  frame += noise;
  std::vector<cv::Point2f> pts;
  for (const cv::Point& p : TemplateKeypoints()) pts.emplace_back(float(p.x), float(p.y));
  std::vector<cv::Point2f> out;
  cv::perspectiveTransform(pts, out, hom);
  Scene s{frame, {}};
  for (const cv::Point2f& p : out) {
    const int x = cvRound(p.x), y = cvRound(p.y);
    s.truth.push_back(x >= 0 && x < w && y >= 0 && y < h ? Keypoint(x, y) : Keypoint(0, 0));
  }
  return s;
}

// Candidate sets of many kinds: true, perturbed, scaled, twisted, partial, too few points.
std::vector<Keypoints> Candidates(const Keypoints& truth, size_t count) {
  std::vector<Keypoints> sets;
  for (size_t i = 0; sets.size() < count; ++i) {
    Keypoints s = truth;
    switch (i % 7) {
      case 0: break;
      case 1:
        for (size_t j = 0; j < s.size(); ++j) {
          if (!IsMissingKeypoint(s[j])) s[j] += Keypoint(double((i * 7 + j) % 9) - 4, double((i + j) % 5) - 2);
        }
        break;
      case 2: {
        const double f = 0.9 + 0.02 * double(i % 11);
        for (Keypoint& p : s) {
          if (!IsMissingKeypoint(p)) p = Keypoint(std::round(320 + (p.x - 320) * f), std::round(180 + (p.y - 180) * f));
        }
        break;
      }
      case 3:  // the four corners alone, top ones exchanged: a bowtie
        s.assign(32, Keypoint(0, 0));
        s[24] = {50, 30}, s[0] = {250, 30}, s[5] = {20, 170}, s[29] = {300, 170};
        break;
      case 4: {
        int kept = 0;
        for (Keypoint& p : s) {
          if (!IsMissingKeypoint(p) && ++kept > 5) p = Keypoint(0, 0);
        }
        break;
      }
      case 5: {
        int kept = 0;
        for (Keypoint& p : s) {
          if (!IsMissingKeypoint(p) && ++kept > 3) p = Keypoint(0, 0);
        }
        break;
      }
      case 6:
        for (Keypoint& p : s) {
          if (!IsMissingKeypoint(p)) p += Keypoint(double(i), -double(i) / 2);
        }
        break;
    }
    sets.push_back(s);
  }
  return sets;
}

// The plain sequence, written out with the tensor ops as listed: one pass, the template
// copied N times with its three channels, the grey from three channels, the line detection
// of the whole frame per set, and Step 4's sums as tensors. Lines are not printed.
std::vector<double> PlainBatchScores(const Keypoints& tk, const std::vector<Keypoints>& sets,
                                     const cv::Mat& frame, const cv::Mat& tmpl) {
  namespace F = torch::nn::functional;
  const int64_t h = frame.rows, w = frame.cols;
  std::vector<double> scores(sets.size(), 0.0);
  std::vector<cv::Mat> hs;
  std::vector<size_t> valid;
  for (size_t i = 0; i < sets.size(); ++i) {
    std::vector<cv::Point2f> src, dst;
    for (size_t j = 0; j < sets[i].size(); ++j) {
      if (IsMissingKeypoint(sets[i][j])) continue;
      src.emplace_back(float(tk[j].x), float(tk[j].y));
      dst.emplace_back(float(sets[i][j].x), float(sets[i][j].y));
    }
    if (src.size() < 4) continue;
    const cv::Mat hom = cv::findHomography(src, dst);
    std::vector<cv::Point2f> corners = {cv::Point2f(tk[5]), cv::Point2f(tk[29]), cv::Point2f(tk[24]), cv::Point2f(tk[0])}, warped;
    cv::perspectiveTransform(corners, warped, hom);
    if (IsBowtie(std::array<cv::Point2f, 4>{warped[0], warped[1], warped[2], warped[3]})) continue;
    hs.push_back(hom);
    valid.push_back(i);
  }
  if (hs.empty()) return scores;
  const int64_t n = int64_t(hs.size());
  torch::Tensor t = torch::from_blob(tmpl.data, {tmpl.rows, tmpl.cols, 3}, torch::kUInt8).to(torch::kFloat32);
  torch::Tensor batch = t.permute({2, 0, 1}).unsqueeze(0).repeat({n, 1, 1, 1});
  auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
  auto mesh = torch::meshgrid({torch::arange(h, f32), torch::arange(w, f32)}, "ij");
  torch::Tensor coords = torch::stack({mesh[1].flatten(), mesh[0].flatten(), torch::ones_like(mesh[1]).flatten()}, 0);
  torch::Tensor H = torch::empty({n, 3, 3}, torch::kFloat64);
  for (int64_t i = 0; i < n; ++i) {
    for (int r = 0; r < 3; ++r) for (int c = 0; c < 3; ++c) H[i][r][c] = hs[i].at<double>(r, c);
  }
  torch::Tensor hinv = torch::inverse(H.to(torch::kFloat32));
  torch::Tensor src = torch::bmm(hinv, coords.unsqueeze(0).expand({n, -1, -1}));
  torch::Tensor sx = (src.select(1, 0) / (src.select(1, 2) + 1e-8)).reshape({n, h, w});
  torch::Tensor sy = (src.select(1, 1) / (src.select(1, 2) + 1e-8)).reshape({n, h, w});
  torch::Tensor grid = torch::stack({2.0 * sx / (tmpl.cols - 1) - 1.0, 2.0 * sy / (tmpl.rows - 1) - 1.0}, -1);
  torch::Tensor warped = F::grid_sample(batch, grid, F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kZeros).align_corners(true));
  warped = torch::clamp(warped.permute({0, 2, 3, 1}), 0.0, 255.0);
  torch::Tensor grey = 0.299 * warped.select(3, 0) + 0.587 * warped.select(3, 1) + 0.114 * warped.select(3, 2);
  torch::Tensor ground = (grey > 10.0).to(torch::kFloat32), lines = (grey > 200.0).to(torch::kFloat32);
  torch::Tensor ground8 = ground.to(torch::kUInt8).contiguous(), lines8 = lines.to(torch::kUInt8).contiguous();
  std::vector<int64_t> keep;
  for (int64_t i = 0; i < n; ++i) {
    cv::Mat g(int(h), int(w), CV_8UC1, ground8[i].data_ptr()), l(int(h), int(w), CV_8UC1, lines8[i].data_ptr());
    try {
      ValidateTemplateMasks(TemplateMasks{g.clone(), l.clone()});
      keep.push_back(i);
    } catch (const std::exception&) {
    }
  }
  if (keep.empty()) return scores;
  const torch::Tensor idx = torch::tensor(keep);
  torch::Tensor e = lines.index_select(0, idx);
  std::vector<torch::Tensor> predicted;
  for (int64_t i : keep) {
    cv::Mat g(int(h), int(w), CV_8UC1, ground8[i].data_ptr());
    cv::Mat p = ExtractMaskOfGroundLinesInImage(frame, g.clone());
    predicted.push_back(torch::from_blob(p.data, {h, w}, torch::kUInt8).clone());
  }
  torch::Tensor pr = torch::stack(predicted).to(torch::kFloat32);
  for (size_t i = 0; i < keep.size(); ++i) {
    torch::Tensor nz = torch::nonzero(e[int64_t(i)] > 0.5);
    const double area = double((nz.select(1, 1).max() - nz.select(1, 1).min()).item<int64_t>()) *
                        double((nz.select(1, 0).max() - nz.select(1, 0).min()).item<int64_t>());
    const bool bbox_ok = (torch::tensor(float(area)) / double(w * h) >= 0.2).item<bool>();
    const Keypoints& set = sets[valid[size_t(keep[i])]];
    double mnx = 1e300, mxx = -1e300, mny = 1e300, mxy = -1e300;
    for (const Keypoint& p : set) {
      if (IsMissingKeypoint(p)) continue;
      mnx = std::min(mnx, p.x); mxx = std::max(mxx, p.x); mny = std::min(mny, p.y); mxy = std::max(mxy, p.y);
    }
    bool kp_ok = !(mxx < 0 || mxy < 0 || mnx >= w || mny >= h) && !(mxx - mnx > 2 * w || mxy - mny > 2 * h);
    torch::Tensor ei = e[int64_t(i)], pi = pr[int64_t(i)];
    torch::Tensor rest = ((1.0 - ei) * pi).sum(), total = torch::maximum(ei, pi).sum();
    const bool rest_ok = (rest / (total + 1e-8) < 0.9).item<bool>();
    const float s = ((ei * pi).sum() / (ei.sum() + 1e-8)).item<float>();
    if (bbox_ok && kp_ok && rest_ok) scores[valid[size_t(keep[i])]] = s > 0 ? std::min(double(s), 1.0) : 0.0;
  }
  return scores;
}

struct CapturedOutput {
  std::vector<std::string> lines, records;
  CapturedOutput() {
    SetOutputSinks([this](const std::string& l) { lines.push_back(l); },
                   [this](LogLevel, const std::string& m) { records.push_back(m); });
  }
  ~CapturedOutput() { SetOutputSinks(nullptr, nullptr); }
};

std::vector<double> Values(const std::vector<Score>& scores) {
  std::vector<double> out;
  for (const Score& s : scores) out.push_back(s.value);
  return out;
}

TEST(BatchGpu, EqualsThePlainSequenceForAnyChunkSize) {
  const Scene scene = MakeScene(640, 360);
  const cv::Mat tmpl = DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  for (size_t count : {2u, 8u, 42u}) {
    const std::vector<Keypoints> sets = Candidates(scene.truth, count);
    const std::vector<double> plain = PlainBatchScores(tk, sets, scene.frame, tmpl);
    const std::vector<FrameEdges> frames(sets.size(), FrameEdges::FromFrame(scene.frame));
    size_t positive = 0;
    for (double s : plain) positive += s > 0;
    EXPECT_GT(positive, count / 4) << count;  // the fixture exercises the score, not only rejections
    // The sampled masks (chunks do not apply), then the ops over whole frames in chunks.
    const std::vector<std::pair<bool, size_t>> paths = {{true, 0}, {false, 1}, {false, 5}, {false, 0}};
    for (const auto& [sampled, chunk] : paths) {
      BatchScoringOptions options;
      options.device = "cpu";
      options.max_sets_per_chunk = chunk;
      options.decide_from_template = sampled;
      CapturedOutput out;
      const std::vector<double> got =
          Values(EvaluateKeypointsBatchGpu(tk, sets, frames, TemplateImage(tmpl), options));
      EXPECT_EQ(got, plain) << count << " sets, sampled " << sampled << ", chunk " << chunk;
      ASSERT_EQ(out.lines.size(), 5u);
      EXPECT_EQ(out.lines[0].rfind("[Batch GPU] Step 1 (Homographies): ", 0), 0u);
      EXPECT_NE(out.lines[0].find("s for " + std::to_string(count) + " candidates"), std::string::npos);
      EXPECT_TRUE(out.records.empty());
    }
  }
}

TEST(BatchGpu, ATemplateChangedInPlaceIsReadAgain) {
  const Scene scene = MakeScene(480, 270);
  cv::Mat tmpl = DrawPitchTemplate().clone();
  const Keypoints tk = TemplatePoints();
  const std::vector<Keypoints> sets = Candidates(scene.truth, 8);
  const std::vector<FrameEdges> frames(sets.size(), FrameEdges::FromFrame(scene.frame));
  BatchScoringOptions options;
  options.device = "cpu";
  CapturedOutput out;
  const std::vector<double> before =
      Values(EvaluateKeypointsBatchGpu(tk, sets, frames, TemplateImage(tmpl), options));
  EXPECT_EQ(before, PlainBatchScores(tk, sets, scene.frame, tmpl));
  // Same buffer, same size: the left half's lines painted over with ground.
  tmpl(cv::Rect(0, 0, tmpl.cols / 2, tmpl.rows)).setTo(cv::Scalar(0, 0, 0));
  const std::vector<double> after =
      Values(EvaluateKeypointsBatchGpu(tk, sets, frames, TemplateImage(tmpl), options));
  EXPECT_EQ(after, PlainBatchScores(tk, sets, scene.frame, tmpl));
  EXPECT_NE(after, before);
}

TEST(BatchGpu, EverySetDroppedOrAFailureGivesItsPath) {
  const Scene scene = MakeScene(320, 180);
  const cv::Mat tmpl = DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  std::vector<Keypoints> sets = Candidates(scene.truth, 6);
  BatchScoringOptions options;
  options.device = "cpu";
  {
    // Only sets of 3 points or twisted corners: zeros, nothing printed.
    CapturedOutput out;
    const std::vector<FrameEdges> frames(2, FrameEdges::FromFrame(scene.frame));
    EXPECT_EQ(Values(EvaluateKeypointsBatchGpu(tk, {sets[5], sets[3]}, frames, tmpl, options)),
              (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(EvaluateKeypointsBatchGpu(tk, sets, {}, tmpl, options).empty());
  }
  {
    // A device libtorch refuses fails after Step 1: one error record, then the single-frame
    // score of every (set, frame) pair up to the shorter list.
    CapturedOutput out;
    options.device = "bogus";
    const std::vector<FrameEdges> frames(5, FrameEdges::FromFrame(scene.frame));
    const std::vector<Score> got = EvaluateKeypointsBatchGpu(tk, sets, frames, tmpl, options);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i].value, ScoreKeypointsForFrame(tk, sets[i], tmpl, frames[i]).score.value);
    }
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].rfind("Batch GPU evaluation failed: Expected one of cpu, cuda", 0), 0u)
        << out.records[0];
    EXPECT_NE(out.records[0].find("bogus, falling back to sequential CPU"), std::string::npos);
    EXPECT_EQ(out.lines[0].rfind("[Batch GPU] Step 1 (Homographies): ", 0), 0u);
  }
}

// Step 1's fits made ahead with every core taken: on the calling thread, not on a pool.
BatchFits FitsWithNoIdleCore(const Keypoints& tk, const std::vector<Keypoints>& sets) {
  OverrideAvailableCores(1);
  BatchFits fits;
  {
    CallerSeat seat;  // the one core
    fits = FitBatchSets(tk, sets);
  }
  OverrideAvailableCores(0);
  return fits;
}

// Step 1's fits run on a pool, and are read back as one loop over the sets reads them: the
// first set (in input order) with an injected error or a failing fit throws, whatever the
// later sets hold; sets past the frames are never read. Fits made ahead (as the candidate
// search makes them before its turn), here on the calling thread, are read the same way.
TEST(BatchGpu, StepOneThrowsTheFirstFailingSetInOrder) {
  const Scene scene = MakeScene(320, 180);
  const cv::Mat tmpl = DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  std::vector<Keypoints> sets = Candidates(scene.truth, 12);
  Keypoints degenerate(32, Keypoint(0, 0));  // four present points on one spot: no matrix
  for (const int slot : {1, 2, 3, 4}) degenerate[static_cast<size_t>(slot)] = {40, 40};
  BatchScoringOptions options;
  options.device = "cpu";
  const std::vector<FrameEdges> frames(sets.size(), FrameEdges::FromFrame(scene.frame));
  const auto injected = [](size_t i) {
    return std::make_exception_ptr(std::runtime_error("set " + std::to_string(i)));
  };
  struct Case {
    std::vector<size_t> degenerate, injected;
    std::string expected;  // what() of the error; "cv" for OpenCV's
  };
  const std::vector<Case> cases = {
      {{9}, {2, 7}, "set 2"},
      {{3, 10}, {4, 11}, "cv"},
      {{11}, {8}, "set 8"},
      {{}, {0}, "set 0"},
  };
  for (const bool ahead : {false, true}) {
    for (const Case& c : cases) {
      std::vector<Keypoints> with = sets;
      BatchGpuInputs inputs;
      inputs.step1_errors.resize(with.size());
      for (const size_t i : c.degenerate) with[i] = degenerate;
      for (const size_t i : c.injected) inputs.step1_errors[i] = injected(i);
      const BatchFits fits = FitsWithNoIdleCore(tk, with);
      BatchScoringOptions with_fits = options;
      if (ahead) with_fits.fits = &fits;
      CapturedOutput out;
      std::string got;
      try {
        BatchGpuScores(tk, with, frames, TemplateImage(tmpl), inputs, "cpu", with_fits);
      } catch (const cv::Exception&) {
        got = "cv";
      } catch (const std::exception& e) {
        got = e.what();
      }
      EXPECT_EQ(got, c.expected) << ahead;
      EXPECT_TRUE(out.lines.empty());  // thrown before the Step 1 line
    }
  }
  // Errors of sets past the last frame are not reached.
  BatchGpuInputs inputs;
  inputs.step1_errors.resize(sets.size());
  inputs.step1_errors[11] = injected(11);
  std::vector<Keypoints> with = sets;
  with[10] = degenerate;
  const std::vector<FrameEdges> fewer(frames.begin(), frames.begin() + 10);
  const std::vector<Keypoints> first(sets.begin(), sets.begin() + 10);
  const BatchFits fits = FitsWithNoIdleCore(tk, with);
  for (const bool ahead : {false, true}) {
    BatchScoringOptions with_fits = options;
    if (ahead) with_fits.fits = &fits;
    CapturedOutput out;
    const std::vector<double> got =
        Values(BatchGpuScores(tk, with, fewer, TemplateImage(tmpl), inputs, "cpu", with_fits));
    EXPECT_EQ(got, PlainBatchScores(tk, first, scene.frame, tmpl)) << ahead;
  }
}

TEST(BatchGpu, FramesOfAnotherSizeGetNoPredictedLines) {
  const Scene scene = MakeScene(320, 180);
  const Scene other = MakeScene(330, 180);
  const cv::Mat tmpl = DrawPitchTemplate();
  const std::vector<Keypoints> sets = {scene.truth, scene.truth};
  BatchScoringOptions options;
  options.device = "cpu";
  CapturedOutput out;
  const std::vector<Score> got = EvaluateKeypointsBatchGpu(
      TemplatePoints(), sets, {FrameEdges::FromFrame(scene.frame), FrameEdges::FromFrame(other.frame)},
      tmpl, options);
  EXPECT_GT(got[0].value, 0.5);
  EXPECT_EQ(got[1].value, 0.0);  // no predicted line: zero overlap
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].rfind("Error in parallel mask extraction for batch 1: ", 0), 0u);
}

TEST(BatchForFrame, ChoosesTheScorerByTheNumberOfSets) {
  const Scene scene = MakeScene(320, 180);
  const cv::Mat tmpl = DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
  TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  snapshot.keypoints = tk;
  snapshot.image = tmpl;
  const TemplateImage image(tmpl);
  const FrameContext context{0, CandidateFrame::Of(edges), snapshot, image};
  const std::vector<Keypoints> sets = Candidates(scene.truth, 3);
  BatchScoringOptions options;
  options.device = "cpu";
  {
    CapturedOutput out;
    EXPECT_TRUE(EvaluateKeypointsBatchForFrame(context, {}, options).empty());
    EXPECT_TRUE(out.lines.empty());
  }
  {
    CapturedOutput out;
    const std::vector<Score> one = EvaluateKeypointsBatchForFrame(context, {sets[0]}, options);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].value, ScoreKeypointsForFrame(tk, sets[0], tmpl, edges).score.value);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].rfind("[Single eval] Time: ", 0), 0u);
  }
  {
    CapturedOutput out;
    const std::vector<Score> three = EvaluateKeypointsBatchForFrame(context, sets, options);
    const std::vector<FrameEdges> frames(3, edges);
    EXPECT_EQ(Values(three), Values(EvaluateKeypointsBatchGpu(tk, sets, frames, tmpl, options)));
    ASSERT_GE(out.lines.size(), 7u);
    EXPECT_EQ(out.lines[0].rfind("[Batch For Frame] Preparation: ", 0), 0u);
    EXPECT_NE(out.lines[0].find("s for 3 candidates"), std::string::npos);
    EXPECT_EQ(out.lines[6].rfind("[Batch For Frame] GPU batch call: ", 0), 0u);
  }
}

// Step 4 on hand-made masks of a 100 x 50 frame.
TEST(ScoreSurvivor, BoundariesOfTheTests) {
  const int w = 100, h = 50;
  // Expected lines: a 60 x 20 rectangle outline from (10, 10); predicted: the same pixels.
  cv::Mat lines = cv::Mat::zeros(h, w, CV_8UC1);
  cv::rectangle(lines, cv::Rect(10, 10, 60, 20), cv::Scalar(1));
  const cv::Rect box = cv::boundingRect(lines);
  const cv::Mat lines_cut = lines(box).clone();
  const PredictedLinesSlot same{lines.clone(), cv::Rect(0, 0, w, h)};
  auto kps = [](std::initializer_list<Keypoint> points) { return Keypoints(points); };
  const Keypoints inside = kps({{10, 10}, {60, 10}, {60, 30}, {10, 30}});
  EXPECT_EQ(ScoreSurvivor(inside, lines_cut, box, same, h, w).value, 1.0);  // all detected: exactly 1
  struct Case { const char* name; Keypoints set; bool passes; };
  const std::vector<Case> cases = {
      {"max x -1", kps({{-1, 10}, {-5, 20}, {-3, 30}, {-2, 40}}), false},
      {"min x W", kps({{w, 10}, {w + 5, 20}, {w + 3, 30}, {w + 2, 40}}), false},
      {"min x W-1", kps({{w - 1, 10}, {w + 5, 20}, {w + 3, 30}, {w + 2, 40}}), true},
      {"min y H", kps({{5, h}, {6, h + 1}, {7, h + 2}, {8, h}}), false},
      {"spread 2W", kps({{-50, 10}, {150, 20}, {10, 30}, {20, 40}}), true},
      {"spread 2W+1", kps({{-50, 10}, {151, 20}, {10, 30}, {20, 40}}), false},
      {"spread 2H+1", kps({{5, -25}, {6, 76}, {7, 2}, {8, 3}}), false},
      {"(0, 0) left out, (0, 7) counts", kps({{0, 0}, {0, 7}, {w + 5, 20}, {w + 3, 30}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoreSurvivor(c.set, lines_cut, box, same, h, w).value > 0, c.passes) << c.name;
  }
  // Lines in one row: bounding-box area 0.
  cv::Mat row = cv::Mat::zeros(h, w, CV_8UC1);
  row(cv::Rect(5, 20, 90, 1)).setTo(1);
  const cv::Rect row_box = cv::boundingRect(row);
  EXPECT_EQ(ScoreSurvivor(inside, row(row_box).clone(), row_box, {row.clone(), cv::Rect(0, 0, w, h)}, h, w).value, 0.0);
  // Stray share: 9 stray of 10 on either mask rejects; just below is scored.
  cv::Mat expected = cv::Mat::zeros(h, w, CV_8UC1);
  cv::rectangle(expected, cv::Rect(0, 0, 100, 50), cv::Scalar(1));  // 296 pixels
  const cv::Rect ebox = cv::boundingRect(expected);
  auto with_stray = [&](int stray) {
    cv::Mat p = expected.clone();
    int placed = 0;
    for (int y = 2; y < 48 && placed < stray; ++y) {
      for (int x = 2; x < 98 && placed < stray; ++x, ++placed) p.at<uint8_t>(y, x) = 1;
    }
    return ScoreSurvivor(inside, expected(ebox).clone(), ebox, {p, cv::Rect(0, 0, w, h)}, h, w).value;
  };
  EXPECT_EQ(with_stray(296 * 9), 0.0);      // 2664 / 2960 = 0.9 exactly
  EXPECT_GT(with_stray(296 * 9 - 1), 0.0);  // just below 0.9
  // No predicted pixel (a failed line task): passes the stray test, scores 0 from no overlap.
  EXPECT_EQ(ScoreSurvivor(inside, lines_cut, box, {cv::Mat(), cv::Rect()}, h, w).value, 0.0);
}

// The overlap is the count of the masks' bitwise and, as the tensors' product of 0/1 masks
// gives it: values other than 0/1 take part by their bits, and boxes that only partly meet
// count the common part.
TEST(ScoreSurvivor, OverlapIsTheCountOfTheBitwiseAnd) {
  const int w = 90, h = 60;
  cv::Mat lines = cv::Mat::zeros(h, w, CV_8UC1);
  cv::rectangle(lines, cv::Rect(5, 5, 80, 40), cv::Scalar(1));
  const cv::Rect box = cv::boundingRect(lines);
  const Keypoints inside = {{10, 10}, {60, 10}, {60, 30}, {10, 30}};
  auto score = [&](const cv::Mat& expected, const cv::Mat& predicted, const cv::Rect& pbox) {
    return ScoreSurvivor(inside, expected(box), box, {predicted(pbox).clone(), pbox}, h, w).value;
  };
  const cv::Rect whole(0, 0, w, h);
  EXPECT_EQ(score(lines, lines, whole), 1.0);
  EXPECT_EQ(score(lines * 2, lines, whole), 0.0);  // 2 & 1 is 0: no pixel in common
  EXPECT_EQ(score(lines * 3, lines, whole), 1.0);
  // The predicted box holds the left half: the right half's line pixels are not found.
  const double half = score(lines, lines, cv::Rect(0, 0, 45, h));
  const double left = static_cast<double>(cv::countNonZero(lines(cv::Rect(0, 0, 45, h))));
  EXPECT_EQ(half, static_cast<double>(static_cast<float>(left) /
                                      (static_cast<float>(cv::countNonZero(lines)) + 1e-8f)));
}

// Predicted lines held as bits score as the same pixels held as a mask: random masks (lines
// of values 0 to 3), boxes anywhere, partly meeting or apart, on the words' edges.
TEST(ScoreSurvivor, BitsScoreAsTheMask) {
  std::mt19937 rng(23);
  auto coord = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const Keypoints inside = {{10, 10}, {150, 10}, {150, 60}, {10, 60}};
  for (int i = 0; i < 300; ++i) {
    const int w = 1 + coord(200), h = 1 + coord(80);
    cv::Mat lines(h, w, CV_8UC1), predicted(h, w, CV_8UC1);
    cv::randu(lines, 0, 4);
    cv::randu(predicted, 0, 2);
    auto random_box = [&] {
      const int x = coord(w), y = coord(h);
      return cv::Rect(x, y, 1 + coord(w - x), 1 + coord(h - y));
    };
    const cv::Rect lbox = i % 7 == 0 ? cv::Rect(0, 0, w, h) : random_box();
    const cv::Rect pbox = i % 5 == 0 ? cv::Rect(0, 0, w, h) : random_box();
    PredictedLinesSlot as_bits{cv::Mat(), pbox};
    as_bits.bits.box = pbox;
    as_bits.bits.first_word = pbox.x >> 6;
    as_bits.bits.words = ((pbox.x + pbox.width - 1) >> 6) - as_bits.bits.first_word + 1;
    as_bits.bits.bits.resize(static_cast<size_t>(as_bits.bits.words * pbox.height));
    for (int r = 0; r < pbox.height; ++r) {
      PackRowBits(predicted.ptr<uchar>(pbox.y + r) + pbox.x, pbox.x, pbox.x + pbox.width,
                  as_bits.bits.bits.data() + static_cast<size_t>(r * as_bits.bits.words), nullptr);
    }
    const PredictedLinesSlot as_mask{predicted(pbox).clone(), pbox};
    const double by_mask = ScoreSurvivor(inside, lines(lbox), lbox, as_mask, h, w).value;
    EXPECT_EQ(ScoreSurvivor(inside, lines(lbox), lbox, as_bits, h, w).value, by_mask) << i;
    // The expected lines as bits of the whole frame too (their odd pixels inside the box,
    // with the count the rules give), against either form of the predicted lines.
    BitImage line_bits;
    line_bits.box = cv::Rect(0, 0, w, h);
    line_bits.words = (w + 63) / 64;
    line_bits.bits.assign(static_cast<size_t>(line_bits.words * h), 0);
    for (int y = lbox.y; y < lbox.y + lbox.height; ++y) {
      PackRowBits(lines.ptr<uchar>(y) + lbox.x, lbox.x, lbox.x + lbox.width, nullptr,
                  line_bits.bits.data() + static_cast<size_t>(y * line_bits.words) + (lbox.x >> 6));
    }
    const long long count = cv::countNonZero(lines(lbox));
    EXPECT_EQ(ScoreSurvivor(inside, line_bits, lbox, as_bits, h, w, count).value, by_mask) << i;
    EXPECT_EQ(ScoreSurvivor(inside, line_bits, lbox, as_mask, h, w, count).value, by_mask) << i;
  }
}

TEST(MasksOfWarpedBatch, GreyWeightsAndStrictThresholds) {
  // One row of warped pixels, channels in stored order (c0 first).
  const std::vector<std::array<float, 3>> pixels = {
      {40, 0, 0}, {255, 200, 100}, {10, 10, 10}, {11, 10, 10}, {200, 200, 200}, {201, 200, 200}};
  torch::Tensor warped = torch::empty({1, 1, int64_t(pixels.size()), 3});
  for (size_t i = 0; i < pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) warped[0][0][int64_t(i)][c] = pixels[i][c];
  }
  const GreyMasks m = MasksOfWarpedBatch(warped, false);
  const std::vector<int> ground = {1, 1, 0, 1, 1, 1}, lines = {0, 1, 0, 0, 0, 1};
  for (size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_EQ(m.ground[0][0][int64_t(i)].item<bool>(), bool(ground[i])) << i;
    EXPECT_EQ(m.lines[0][0][int64_t(i)].item<bool>(), bool(lines[i])) << i;
  }
  // Already grey: 200.0 is ground but not line, 200.5 both, 10.0 neither.
  const GreyMasks g = MasksOfWarpedBatch(torch::tensor({200.0f, 200.5f, 10.0f, 10.2f}).reshape({1, 1, 4}), false);
  EXPECT_EQ(g.ground.flatten().to(torch::kInt32).sum().item<int>(), 3);
  EXPECT_EQ(g.lines.flatten().to(torch::kInt32).sum().item<int>(), 1);
  // One channel of equal three gives the three-channel bits for every 8-bit value.
  const torch::Tensor v = torch::arange(0, 256, torch::kFloat32).reshape({1, 1, 256});
  const GreyMasks one = MasksOfWarpedBatch(v, true);
  const GreyMasks three = MasksOfWarpedBatch(v.unsqueeze(-1).expand({1, 1, 256, 3}).contiguous(), false);
  EXPECT_TRUE(torch::equal(one.ground, three.ground));
  EXPECT_TRUE(torch::equal(one.lines, three.lines));
}

}  // namespace
}  // namespace mivra

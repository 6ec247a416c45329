#include "mivra/accelerated/batch_scoring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/nn/functional/vision.h>
#include <torch/torch.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/projection/masks.h"
#include "mivra/projection/score.h"
#include "mivra/records/pitch.h"
#include "mivra/testing/pitch_template.h"
#include "mivra/util/output.h"

namespace mivra {
namespace {

using testing::TemplatePoints;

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
  cv::warpPerspective(testing::DrawPitchTemplate(), frame, hom, cv::Size(w, h));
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
      case 3: std::swap(s[0], s[24]); std::swap(s[5], s[29]); break;  // twisted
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
  const cv::Mat tmpl = testing::DrawPitchTemplate();
  const Keypoints tk = TemplatePoints();
  for (size_t count : {2u, 8u, 42u}) {
    const std::vector<Keypoints> sets = Candidates(scene.truth, count);
    const std::vector<double> plain = PlainBatchScores(tk, sets, scene.frame, tmpl);
    const std::vector<FrameEdges> frames(sets.size(), FrameEdges::FromFrame(scene.frame));
    size_t positive = 0;
    for (double s : plain) positive += s > 0;
    EXPECT_GT(positive, count / 4) << count;  // the fixture exercises the score, not only rejections
    for (size_t chunk : {1u, 5u, 0u}) {
      BatchScoringOptions options;
      options.device = "cpu";
      options.max_sets_per_chunk = chunk;
      CapturedOutput out;
      const std::vector<double> got =
          Values(EvaluateKeypointsBatchGpu(tk, sets, frames, TemplateImage(tmpl), options));
      EXPECT_EQ(got, plain) << count << " sets, chunk " << chunk;
      ASSERT_EQ(out.lines.size(), 5u);
      EXPECT_EQ(out.lines[0].rfind("[Batch GPU] Step 1 (Homographies): ", 0), 0u);
      EXPECT_NE(out.lines[0].find("s for " + std::to_string(count) + " candidates"), std::string::npos);
      EXPECT_TRUE(out.records.empty());
    }
  }
}

}  // namespace
}  // namespace mivra

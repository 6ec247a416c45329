#include "mivra/adjust/misalignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

#include "mivra/imaging/scratch.h"
#include "mivra/projection/score.h"


namespace mivra {
namespace {

// A keypoint can only have nearby pixels within this many pixels on each axis: a float32
// offset beyond 81 squares to more than 80 * 80 on its own, and the double tests reach 80.
constexpr double kWindowReach = 81.0;

// Bits lo..hi (inclusive, 0..63) of a word.
uint64_t BitRange(int lo, int hi) {
  const uint64_t upto_hi = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
  return upto_hi & (~uint64_t{0} << lo);
}

}  // namespace

MisalignmentInfo WalkMisalignment(const Keypoints& keypoints, const BitImage& lines_expected,
                                  const BitImage& lines_predicted) {
  const cv::Rect& box = lines_expected.box;
  const int first_word = lines_expected.first_word;
  if (lines_predicted.box != box) {
    throw std::invalid_argument("WalkMisalignment: the two masks cover different boxes");
  }
  MisalignmentInfo info;
  for (size_t slot = 0; slot < keypoints.size(); ++slot) {
    const double x = keypoints[slot].x, y = keypoints[slot].y;
    if (x == 0 && y == 0) continue;
    const float xf = static_cast<float>(x), yf = static_cast<float>(y);
    // The window holds every pixel the float32 or the double distance can put within 80.
    const double lo_x = std::min<double>(x, xf) - kWindowReach;
    const double hi_x = std::max<double>(x, xf) + kWindowReach;
    const double lo_y = std::min<double>(y, yf) - kWindowReach;
    const double hi_y = std::max<double>(y, yf) + kWindowReach;
    if (!(hi_x >= box.x && lo_x < box.x + box.width && hi_y >= box.y &&
          lo_y < box.y + box.height)) {
      continue;  // also NaN and infinite coordinates: nothing is near them
    }
    const int c0 = std::max(box.x, static_cast<int>(std::ceil(lo_x)));
    const int c1 = std::min(box.x + box.width - 1, static_cast<int>(std::floor(hi_x)));
    const int r0 = std::max(box.y, static_cast<int>(std::ceil(lo_y)));
    const int r1 = std::min(box.y + box.height - 1, static_cast<int>(std::floor(hi_y)));
    if (c0 > c1 || r0 > r1) continue;  // an empty box
    const int w0 = c0 >> 6, w1 = c1 >> 6;

    double sum_x = 0.0, sum_y = 0.0, sum_distance = 0.0;
    int64_t count = 0;
    bool expected_nearby = false, predicted_nearby = false;
    for (int r = r0; r <= r1; ++r) {
      const uint64_t* expected_row = lines_expected.row(r - box.y) - first_word;
      const uint64_t* predicted_row = lines_predicted.row(r - box.y) - first_word;
      // Word by word, low bits first: the sums keep the row-major order. Most pixels agree
      // (both 0), so only the differing ones are visited.
      for (int w = w0; w <= w1; ++w) {
        const uint64_t in_window =
            BitRange(w == w0 ? (c0 & 63) : 0, w == w1 ? (c1 & 63) : 63);
        for (uint64_t differ = (expected_row[w] ^ predicted_row[w]) & in_window; differ != 0;
             differ &= differ - 1) {
          const int bit = __builtin_ctzll(differ);
          const int c = w * 64 + bit;
          const bool expected = (expected_row[w] >> bit) & 1;
          const float ox = static_cast<float>(c) - xf;
          const float oy = static_cast<float>(r) - yf;
          const float sq_x = ox * ox;
          const float sq_y = oy * oy;
          const float distance = std::sqrt(sq_x + sq_y);
          if (distance <= static_cast<float>(kMisalignmentRadius)) {
            sum_x += static_cast<double>(c);
            sum_y += static_cast<double>(r);
            sum_distance += static_cast<double>(distance);
            ++count;
          }
          bool& nearby = expected ? expected_nearby : predicted_nearby;
          const double dx = c - x, dy = r - y;
          if (!nearby && std::sqrt(dx * dx + dy * dy) <= kMisalignmentRadius) nearby = true;
        }
      }
    }
    if (count == 0) continue;
    const double center_x = sum_x / static_cast<double>(count);
    const double center_y = sum_y / static_cast<double>(count);
    double dx_dir, dy_dir;
    if (expected_nearby && !predicted_nearby) {
      // Only projected lines the camera does not see: move away from them.
      dx_dir = x - center_x;
      dy_dir = y - center_y;
    } else {
      dx_dir = center_x - x;
      dy_dir = center_y - y;
    }
    const double dir_magnitude = std::sqrt(dx_dir * dx_dir + dy_dir * dy_dir);
    if (!(dir_magnitude > 1e-06)) continue;
    info.push_back(MisalignmentEntry{static_cast<int>(slot), dx_dir / dir_magnitude,
                                     dy_dir / dir_magnitude,
                                     sum_distance / static_cast<double>(count), count});
  }
  return info;
}

MisalignmentInfo WalkMisalignment(const Keypoints& keypoints, const cv::Mat& lines_expected,
                                  const cv::Mat& lines_predicted, const cv::Rect& box) {
  BitImage expected, predicted;
  expected.FromMask(lines_expected, box);
  predicted.FromMask(lines_predicted, box);
  return WalkMisalignment(keypoints, expected, predicted);
}

MisalignmentAnalysis AnalyseMisalignment(const Keypoints& keypoints, const FrameEdges& frame_edges,
                                         const Keypoints& template_keypoints,
                                         const TemplateImage& template_image) {
  MisalignmentAnalysis analysis;
  try {
    // The frame-sized images live in this thread's scratch buffers, as the score's do; they
    // are done with before the candidate search scores on this thread.
    const ProjectedLines lines =
        ProjectLinesOntoFrame(template_keypoints, keypoints, template_image, frame_edges);
    struct ExpectedLines {};
    BitImage& expected = ThreadScratchValue<BitImage, ExpectedLines>();
    expected.FromMask(lines.expected, lines.box);
    analysis.info = WalkMisalignment(keypoints, expected, *lines.predicted);
  } catch (const std::bad_alloc&) {
    analysis.failure = std::string();  // the host's MemoryError carries no text
  } catch (const std::exception& e) {
    analysis.failure = std::string(e.what());
  }
  return analysis;
}

}  // namespace mivra

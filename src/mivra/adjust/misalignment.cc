#include "mivra/adjust/misalignment.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "mivra/projection/score.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mivra {
namespace {

// A keypoint can only have nearby pixels within this many pixels on each axis: a float32
// offset beyond 81 squares to more than 80 * 80 on its own, and the double tests reach 80.
constexpr double kWindowReach = 81.0;

// Bit j is set where exactly one of expected[j] and predicted[j] is non-zero, for j < n
// (n <= 16). Most pixels agree (both 0), so the walk visits the differing ones alone.
unsigned DifferingPixels(const uchar* expected, const uchar* predicted, int n) {
#if defined(__SSE2__)
  if (n == 16) {
    const __m128i zeros = _mm_setzero_si128();
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expected));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(predicted));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_xor_si128(_mm_cmpeq_epi8(e, zeros), _mm_cmpeq_epi8(p, zeros))));
  }
#endif
  unsigned bits = 0;
  for (int j = 0; j < n; ++j) {
    if ((expected[j] != 0) != (predicted[j] != 0)) bits |= 1u << j;
  }
  return bits;
}

}  // namespace

MisalignmentInfo WalkMisalignment(const Keypoints& keypoints, const cv::Mat& lines_expected,
                                  const cv::Mat& lines_predicted, const cv::Rect& box) {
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

    double sum_x = 0.0, sum_y = 0.0, sum_distance = 0.0;
    int64_t count = 0;
    bool expected_nearby = false, predicted_nearby = false;
    for (int r = r0; r <= r1; ++r) {
      const uchar* expected_row = lines_expected.ptr<uchar>(r - box.y) + (c0 - box.x);
      const uchar* predicted_row = lines_predicted.ptr<uchar>(r - box.y) + (c0 - box.x);
      const int n = c1 - c0 + 1;
      // Left to right, so the sums keep the row-major order.
      for (int k = 0; k < n; k += 16) {
        for (unsigned differ = DifferingPixels(expected_row + k, predicted_row + k,
                                               std::min(16, n - k));
             differ != 0; differ &= differ - 1) {
          const int j = k + __builtin_ctz(differ);
          const int c = c0 + j;
          const bool expected = expected_row[j] != 0;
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

MisalignmentAnalysis AnalyseMisalignment(const Keypoints& keypoints, const FrameEdges& frame_edges,
                                         const Keypoints& template_keypoints,
                                         const TemplateImage& template_image) {
  MisalignmentAnalysis analysis;
  try {
    // The frame-sized images live in this thread's scratch buffers, as the score's do; they
    // are done with before the candidate search scores on this thread.
    const ProjectedLines lines =
        ProjectLinesOntoFrame(template_keypoints, keypoints, template_image, frame_edges);
    analysis.info = WalkMisalignment(keypoints, lines.expected, lines.predicted, lines.box);
  } catch (const std::bad_alloc&) {
    analysis.failure = std::string();  // the host's MemoryError carries no text
  } catch (const std::exception& e) {
    analysis.failure = std::string(e.what());
  }
  return analysis;
}

}  // namespace mivra

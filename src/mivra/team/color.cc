#include "mivra/team/color.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace mivra {

std::optional<JerseyWindow> JerseyWindowOf(int64_t h, int64_t w) {
  if (h < 10 || w < 10) return std::nullopt;
  const bool is_closeup = h > 100 || h * w > 12000;
  if (!is_closeup) return std::nullopt;
  JerseyWindow win;
  win.row_begin = 0;
  win.row_end = static_cast<int64_t>(static_cast<double>(h) * 0.6);
  const int64_t left = static_cast<int64_t>(static_cast<double>(w) * 0.05);
  const int64_t right = static_cast<int64_t>(static_cast<double>(w) * 0.95);
  win.col_begin = left > 0 ? left : 0;
  win.col_end = right < w ? right : w;
  return win;
}

namespace {

// Mean and population deviation of the three channels of a converted image, in single
// precision: sums accumulate pixel after pixel (the order of a column reduction over a
// pixels-by-channels array), the deviation from the single-precision mean.
void ChannelStats(const cv::Mat& converted, std::array<float, 3>& mean,
                  std::array<float, 3>& stddev, std::vector<float>* first_channel) {
  cv::Mat values;
  converted.convertTo(values, CV_32F);
  const int rows = values.rows;
  const int cols = values.cols;
  // Divisions by the pixel count are made in double and rounded once: the array library
  // divides a single-precision sum by an integer count that way.
  const double n = static_cast<double>(rows) * cols;
  auto div = [n](float v) { return static_cast<float>(static_cast<double>(v) / n); };
  std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
  if (first_channel) first_channel->reserve(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    const float* p = values.ptr<float>(r);
    for (int c = 0; c < cols; ++c, p += 3) {
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
      if (first_channel) first_channel->push_back(p[0]);
    }
  }
  for (int k = 0; k < 3; ++k) mean[k] = div(sum[k]);
  std::array<float, 3> sq{0.0f, 0.0f, 0.0f};
  for (int r = 0; r < rows; ++r) {
    const float* p = values.ptr<float>(r);
    for (int c = 0; c < cols; ++c, p += 3) {
      for (int k = 0; k < 3; ++k) {
        const float d = p[k] - mean[k];
        sq[k] += d * d;
      }
    }
  }
  for (int k = 0; k < 3; ++k) stddev[k] = std::sqrt(div(sq[k]));
}

}  // namespace

std::array<double, 11> ColorSignature(const cv::Mat& region) {
  cv::Mat hsv, lab;
  cv::cvtColor(region, hsv, cv::COLOR_BGR2HSV);
  cv::cvtColor(region, lab, cv::COLOR_BGR2Lab);
  std::array<float, 3> hsv_mean, hsv_std, lab_mean, lab_std;
  std::vector<float> hue;
  ChannelStats(hsv, hsv_mean, hsv_std, &hue);
  ChannelStats(lab, lab_mean, lab_std, nullptr);

  // 36 bins of width 5 over [0, 180]; 180 itself falls in the last bin, values outside (and
  // NaN) in none.
  std::array<int64_t, 36> hist{};
  for (float h : hue) {
    if (!(h >= 0.0f && h <= 180.0f)) continue;
    int bin = static_cast<int>(std::floor(h / 5.0f));
    if (bin > 35) bin = 35;
    // floor(h / 5) in float can round across an edge: settle on the edges themselves.
    while (bin > 0 && h < 5.0f * bin) --bin;
    while (bin < 35 && h >= 5.0f * (bin + 1)) ++bin;
    ++hist[bin];
  }
  int fullest = 0;
  for (int k = 1; k < 36; ++k) {
    if (hist[k] > hist[fullest]) fullest = k;
  }

  const float scale = 255.0f;
  return {static_cast<double>(hsv_mean[0] / scale), static_cast<double>(hsv_mean[1] / scale),
          static_cast<double>(hsv_mean[2] / scale), static_cast<double>(hsv_std[0] / scale),
          static_cast<double>(hsv_std[1] / scale),  static_cast<double>(hsv_std[2] / scale),
          static_cast<double>(lab_mean[0] / scale), static_cast<double>(lab_mean[1] / scale),
          static_cast<double>(lab_std[0] / scale),  static_cast<double>(lab_std[1] / scale),
          static_cast<double>(5 * fullest) / 180.0};
}

std::pair<double, double> SpatialPosition(const Box& box, int64_t frame_width,
                                          int64_t frame_height) {
  const double center_x = (box.x1 + box.x2) / 2;
  const double center_y = (box.y1 + box.y2) / 2;
  const double x_norm = frame_width > 0 ? center_x / static_cast<double>(frame_width) : 0.5;
  const double y_norm = frame_height > 0 ? center_y / static_cast<double>(frame_height) : 0.5;
  return {x_norm, y_norm};
}

}  // namespace mivra

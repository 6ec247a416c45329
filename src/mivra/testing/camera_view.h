// A camera view of the fixture pitch template for C++ tests: the template warped by a known
// homography into a frame, the true keypoints of that view, and a capture of printed lines.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "mivra/projection/homography.h"
#include "mivra/records/pitch.h"
#include "mivra/records/template_state.h"
#include "mivra/testing/captured_lines.h"
#include "mivra/testing/pitch_template.h"

namespace mivra {

struct CameraView {
  cv::Mat template_image;  // DrawPitchTemplate()
  cv::Mat homography;      // template units -> frame pixels
  cv::Mat frame;           // the template seen through `homography`, 8-bit BGR
  Keypoints keypoints;     // the 32 template keypoints in the frame; (0, 0) when outside
};

// The left half of the pitch seen from the stand: 640 x 360 by default, ground well under 90%
// of the frame, no twist.
inline CameraView RenderCameraView(int width = 640, int height = 360) {
  CameraView view;
  view.template_image = DrawPitchTemplate();
  const double sx = width / 640.0, sy = height / 360.0;
  const std::vector<cv::Point2f> from = {{5, 5}, {527, 5}, {527, 675}, {5, 675}};
  const std::vector<cv::Point2f> to = {{static_cast<float>(50 * sx), static_cast<float>(75 * sy)},
                                       {static_cast<float>(590 * sx), static_cast<float>(75 * sy)},
                                       {static_cast<float>(700 * sx), static_cast<float>(350 * sy)},
                                       {static_cast<float>(-60 * sx), static_cast<float>(350 * sy)}};
  view.homography = cv::getPerspectiveTransform(from, to);
  cv::warpPerspective(view.template_image, view.frame, view.homography, cv::Size(width, height));
  std::vector<cv::Point2d> points;
  for (const cv::Point& p : TemplateKeypoints()) points.emplace_back(p.x, p.y);
  std::vector<cv::Point2d> mapped;
  cv::perspectiveTransform(points, mapped, view.homography);
  for (const cv::Point2d& p : mapped) {
    const double x = std::round(p.x), y = std::round(p.y);
    const bool inside = x >= 0 && y >= 0 && x < width && y < height;
    view.keypoints.push_back(inside ? Keypoint(x, y) : Keypoint(0, 0));
  }
  return view;
}

// The template state with the pitch's keypoints loaded and `image` (empty: no image loaded).
inline TemplateSnapshot FixtureTemplate(const cv::Mat& image) {
  TemplateSnapshot s;
  s.keypoints_loaded = true;
  for (const cv::Point& p : TemplateKeypoints()) s.keypoints.emplace_back(p.x, p.y);
  s.image = image;
  return s;
}

}  // namespace mivra

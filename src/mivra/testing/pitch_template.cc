/*
 * Draws the pitch from the shared template keypoints: straight segments first, then the centre
 * circle and the penalty arcs. Coordinates and radii pass through the same fixed-point scaling,
 * which must match the shift given to each drawing call.
 */
#include "mivra/testing/pitch_template.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "mivra/records/pitch.h"

namespace mivra {

namespace {

constexpr int kShift = 4;  // sub-pixel bits, as the Python drawing uses
constexpr double kOne = 1 << kShift;
const cv::Scalar kWhite = cv::Scalar::all(255);
constexpr int kThickness = 3;

// The host's round() (half to even) of a coordinate in sub-pixel units.
int Fixed(double v) { return static_cast<int>(std::nearbyint(v * kOne)); }

cv::Point Pt(cv::Point p) { return {Fixed(p.x), Fixed(p.y)}; }

// Keypoint numbers start at 1 and the table at 0, so number must be at least 1.
const cv::Point& Kp(int number) { return TemplateKeypoints()[number - 1]; }

// math.degrees(math.atan2(dy, dx)) of the host.
double Degrees(cv::Point from, cv::Point to) {
  return std::atan2(to.y - from.y, to.x - from.x) / (M_PI / 180.0);
}

}  // namespace

cv::Mat DrawPitchTemplate() {
  cv::Mat image(680, 1050, CV_8UC3, cv::Scalar::all(90));
  const int segments[][2] = {{1, 6},   {25, 30}, {1, 25},  {6, 30},  {14, 17}, {2, 10},
                             {10, 13}, {5, 13},  {3, 7},   {7, 8},   {4, 8},   {18, 26},
                             {18, 21}, {21, 29}, {23, 27}, {23, 24}, {24, 28}};
  for (const auto& s : segments) {
    cv::line(image, Pt(Kp(s[0])), Pt(Kp(s[1])), kWhite, kThickness, cv::LINE_8, kShift);
  }
  // Centre circle: a quarter ellipse per quadrant through its two keypoints.
  const cv::Point centre(527, 340);
  const int top = Kp(15).y, bottom = Kp(16).y, left = Kp(31).x, right = Kp(32).x;
  // Each row holds the half axes, then the start and end angle. Image y grows downward, so 0 to 90
  // degrees is the lower right quadrant and uses right and bottom.
  const int quadrants[][4] = {{right - centre.x, bottom - centre.y, 0, 90},
                              {centre.x - left, bottom - centre.y, 90, 180},
                              {centre.x - left, centre.y - top, 180, 270},
                              {right - centre.x, centre.y - top, 270, 360}};
  for (const auto& q : quadrants) {
    cv::ellipse(image, Pt(centre), {Fixed(q[0]), Fixed(q[1])}, 0, q[2], q[3], kWhite, kThickness,
                cv::LINE_8, kShift);
  }
  // Penalty arcs about the spots, through the front-line keypoints, 2 degrees past them.
  const int arcs[][3] = {{9, 11, 12}, {22, 19, 20}};
  for (const auto& a : arcs) {
    const cv::Point c = Kp(a[0]), u = Kp(a[1]), l = Kp(a[2]);
    const double radius = std::hypot(u.x - c.x, u.y - c.y);
    const double a_upper = Degrees(c, u), a_lower = Degrees(c, l);
    double a0, a1;
    // An arc right of its spot crosses angle 0: keypoints at -53 and 53 degrees would give -55 to
    // 55. An arc on the left crosses 180, so the upper angle needs a full turn: 127 and -127 give
    // 125 to 235. Without it the end would lie below the start and the arc would run round the
    // wrong side.
    if (u.x > c.x) {
      a0 = a_upper - 2.0;
      a1 = a_lower + 2.0;
    } else {
      a0 = a_lower - 2.0;
      a1 = a_upper + 360.0 + 2.0;
    }
    const int r = Fixed(radius);
    cv::ellipse(image, Pt(c), {r, r}, 0, a0, a1, kWhite, kThickness, cv::LINE_8, kShift);
  }
  return image;
}

cv::Mat GreenerPitchTemplate() {
  cv::Mat colour = DrawPitchTemplate();
  // Each call touches only its own pixel, as forEach may run in parallel. Saturation keeps white
  // at 255, where plain 8-bit addition would wrap 295 to 39.
  colour.forEach<cv::Vec3b>(
      [](cv::Vec3b& p, const int*) { p[1] = cv::saturate_cast<uchar>(p[1] + 40); });
  return colour;
}

Keypoints TemplatePoints() {
  Keypoints out;
  for (const cv::Point& p : TemplateKeypoints()) out.emplace_back(p.x, p.y);
  return out;
}

}  // namespace mivra

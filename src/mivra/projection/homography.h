// Homography projection of the pitch template and the projected corner check.
//
// Keypoints are (x, y) pairs in doubles: template units for the template keypoints, frame
// pixels for the frame keypoints. A frame keypoint is missing when both coordinates equal
// zero ((0, 0), (-0.0, 0) alike); a point with one zero coordinate is present. Point arrays
// handed to OpenCV are 32-bit floats, converted from the doubles by plain rounding.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/imaging/template_warp.h"

namespace mivra {

using Keypoint = cv::Point2d;
using Keypoints = std::vector<Keypoint>;

inline bool IsMissingKeypoint(const Keypoint& p) { return p.x == 0.0 && p.y == 0.0; }

// A point as OpenCV's float32 point arrays hold it (numpy's float32 rounding; values beyond
// the float range become infinities).
cv::Point2f ToFloat32Point(const Keypoint& p);

// The plain fit of findHomography (default method: one least-squares fit over all points,
// no robust estimation) from `source` to `destination` float32 points: a 3 x 3 CV_64F
// matrix, or an empty Mat when no matrix results. OpenCV's errors (cv::Exception) propagate.
cv::Mat FitPlainHomography(const std::vector<cv::Point2f>& source,
                           const std::vector<cv::Point2f>& destination);

// The homography fitted from `source` to `destination` over the pairs whose destination
// point is present, walking both lists up to the shorter one. Source entries of dropped
// pairs are never read. With `inverse` the fit runs from destination to source.
// OpenCV's findHomography, default method (one least-squares fit, no robust estimation),
// on two N x 2 float32 point arrays. Returns a 3 x 3 CV_64F matrix.
// Throws ValueError "At least 4 valid keypoints are required for homography." when fewer
// than 4 pairs are kept (before any fit), ValueError "Failed to compute homography." (or
// "Failed to compute inverse homography.") when the fit yields no matrix; OpenCV's own
// errors (cv::Exception) propagate.
cv::Mat FitHomography(const Keypoints& source, const Keypoints& destination, bool inverse = false);

// warpPerspective(image, homography, (width, height)) with OpenCV's defaults (bilinear, constant
// border 0). Throws cv::Exception for an image or size OpenCV refuses.
cv::Mat WarpImage(const cv::Mat& image, const cv::Mat& homography, int width, int height);

// A template image prepared for scoring: when its 8-bit channels (3 or 4) are equal
// everywhere, its single grey channel is kept too. Warping that channel gives, bit for bit,
// the grey conversion of the warped colour image (bilinear interpolation runs per channel
// with the same weights, and the grey of (v, v, v) is v), with a third of the pixel work.
// The grey channel's warp table (its mixed cells) is made with it, for the exact fast warp.
// When the channels differ, each of the first three gets a warp table of its own: OpenCV's
// bilinear warp of a colour image is the warp of each channel, so the colour warp is put
// together from three exact fast warps, and converted to grey pixel by pixel (the conversion
// still follows the warp).
// Make one per template and reuse it across calls; it is read-only once made.
class TemplateImage {
 public:
  TemplateImage(const cv::Mat& image);  // NOLINT: implicit, so a plain image can be passed
  const cv::Mat& image() const { return image_; }
  // The grey channel, or an empty Mat when the channels differ or are not 8-bit.
  const cv::Mat& grey() const { return grey_; }
  // The grey channel's warp table; empty without a grey channel or when the channel is not
  // piecewise constant enough for it.
  const TemplateWarpTable& warp_table() const { return warp_table_; }
  // The warp tables of channels 0, 1 and 2 of a colour template (8-bit, 3 or 4 channels, not
  // all equal); empty without them, or when a channel is not piecewise constant enough.
  const std::vector<TemplateWarpTable>& channel_tables() const { return channel_tables_; }

 private:
  cv::Mat image_;
  cv::Mat grey_;
  TemplateWarpTable warp_table_;
  std::vector<TemplateWarpTable> channel_tables_;
};

// Whether the installed OpenCV's bilinear warpPerspective of an 8-bit 3- or 4-channel image is,
// pixel for pixel, the warps of its channels (checked once per process on a small colour
// template and a few maps).
bool ColourWarpIsChannelWarps();

// Whether the module's restatement of cvtColor(COLOR_BGR2GRAY) for 8-bit pixels (the fixed-point
// weights the installed OpenCV uses) gives cvtColor's value on every colour; the colour warp
// above is converted by it where it holds. Checked once per process.
bool GreyOfBgrIsCvtColor();

// Whether two 2-D images have the same type, size and pixels (views compared row by row).
bool SamePixels(const cv::Mat& a, const cv::Mat& b);

// The TemplateImage of `image`, prepared once and served again to every later call with an
// image of the same type, size and pixels: the pixels are compared in full on every call (a
// pass far cheaper than the preparation), so a template changed in place, or another one at
// the same address, is never served stale. The last image prepared is kept, as a copy of its
// own. Thread-safe; the value returned stays valid as long as it is held. An image that is
// empty or not two-dimensional is prepared for the call alone (it then shares the caller's
// pixels). Throws what the TemplateImage constructor throws (std::bad_alloc).
std::shared_ptr<const TemplateImage> SharedTemplateImage(const cv::Mat& image);

// The grey warped template: cvtColor(warpPerspective(image, homography, (width, height)),
// BGR2GRAY) bit for bit. With a grey channel it warps that channel alone, through the exact
// fast warp where it applies (a warp table, and an OpenCV that warps as the restated rule;
// ExactWarpAgreesWithOpenCv), else through warpPerspective; without one it warps the colour
// image (channel by channel through the exact fast warp, converted pixel by pixel, where the
// channel tables, ColourWarpIsChannelWarps and GreyOfBgrIsCvtColor allow) and converts. The
// function every scorer warps the template with. Throws what warpPerspective and cvtColor
// throw.
cv::Mat WarpTemplateGrey(const TemplateImage& template_image, const cv::Mat& homography,
                         int width, int height);
// The same into `warped_grey`, whose storage is reused when it already has the size and type
// (a per-thread buffer, say; the colour path without a grey channel still allocates).
void WarpTemplateGrey(const TemplateImage& template_image, const cv::Mat& homography, int width,
                      int height, cv::Mat* warped_grey);

// ProjectImageUsingKeypoints (forward) of a prepared template, kept grey, into `warped_grey`
// (as WarpTemplateGrey writes it): the fit, the warp, the corner check, and only then, for a
// template without a grey channel, the grey conversion (so a twisted projection is reported
// first). Returns the homography in `h` when given. Throws what FitHomography,
// warpPerspective, ValidateProjectedCorners and cvtColor throw.
void ProjectTemplateGrey(const Keypoints& template_keypoints, const Keypoints& frame_keypoints,
                         const TemplateImage& template_image, int width, int height,
                         cv::Mat* warped_grey, cv::Mat* h = nullptr);

// The whole projection: fit, warp to width x height and, forward only, the corner check on
// the whole source list (after the warp). Throws what FitHomography, WarpImage and
// ValidateProjectedCorners throw.
cv::Mat ProjectImageUsingKeypoints(const cv::Mat& image, const Keypoints& source,
                                   const Keypoints& destination, int width, int height,
                                   bool inverse = false);

// The four template corners (slots 5, 29, 24, 0: bottom-left, bottom-right, top-right,
// top-left) of `source_keypoints` as float32 points, mapped through `homography` with
// perspectiveTransform. Throws IndexError "list index out of range" when the list has fewer
// than 30 entries; cv::Exception for a matrix OpenCV refuses.
std::array<cv::Point2f, 4> ProjectTemplateCorners(const Keypoints& source_keypoints,
                                                  const cv::Mat& homography);

// Throws InvalidMask "Projection twisted!" when the projected template corners form a
// bowtie; otherwise returns. Throws what ProjectTemplateCorners throws.
void ValidateProjectedCorners(const Keypoints& source_keypoints, const cv::Mat& homography);

// True when side p0-p1 crosses side p2-p3, or side p1-p2 crosses side p3-p0, by the strict
// orientation test ccw(a, b, c) = (c.y - a.y) * (b.x - a.x) > (b.y - a.y) * (c.x - a.x),
// computed in float32 (double for the double overload). Collinear or coinciding points never
// make a bowtie.
bool IsBowtie(const std::array<cv::Point2f, 4>& quad);
bool IsBowtie(const std::array<cv::Point2d, 4>& quad);

// The same test over any point type with members x and y of one number type N offering -,
// * and > (the float overloads above, and the binding's host numbers, which keep their own
// arithmetic and errors). Each difference and product is one value of N, taken left to right
// as the formula reads, so a number type that can fail fails at the first step that does.
template <typename P>
bool IsCounterClockwise(const P& a, const P& b, const P& c) {
  using N = decltype(a.x);
  const N dy_ca = c.y - a.y;
  const N dx_ba = b.x - a.x;
  const N lhs = dy_ca * dx_ba;
  const N dy_ba = b.y - a.y;
  const N dx_ca = c.x - a.x;
  const N rhs = dy_ba * dx_ca;
  return lhs > rhs;
}

template <typename P>
bool SegmentsIntersect(const P& p1, const P& p2, const P& q1, const P& q2) {
  if (IsCounterClockwise(p1, q1, q2) == IsCounterClockwise(p2, q1, q2)) return false;
  return IsCounterClockwise(p1, p2, q1) != IsCounterClockwise(p1, p2, q2);
}

template <typename P>
bool IsBowtieOf(const std::array<P, 4>& quad) {
  if (SegmentsIntersect(quad[0], quad[1], quad[2], quad[3])) return true;
  return SegmentsIntersect(quad[1], quad[2], quad[3], quad[0]);
}

}  // namespace mivra

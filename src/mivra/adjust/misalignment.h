// Where a frame's keypoints disagree with the painted lines: the template projected with the
// keypoints gives the lines expected in the frame, the frame's edges inside the projected
// ground give the lines seen; each present keypoint with differing pixels within 80 px gets
// the direction it should move in, the mean distance of those pixels and their number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"

namespace mivra {

// Pixels within this distance of a keypoint count as its neighbourhood.
constexpr double kMisalignmentRadius = 80.0;

struct MisalignmentEntry {
  int slot = 0;          // list slot of the keypoint
  double dx_dir = 0.0;   // unit direction in frame pixels (x right, y down)
  double dy_dir = 0.0;
  double magnitude = 0.0;  // mean distance (px) of the nearby differing pixels, 0 .. 80
  int64_t count = 0;       // number of those pixels, >= 1
};

// Entries in increasing slot order; a slot without an entry is absent.
using MisalignmentInfo = std::vector<MisalignmentEntry>;

struct MisalignmentAnalysis {
  MisalignmentInfo info;
  // Set when the projection, its masks or the line detection failed: the error's text. The
  // caller prints "Warning: Could not compute masks for misalignment analysis: " + text.
  std::optional<std::string> failure;
};

// The analysis of `keypoints` (frame pixels, as the caller passed them: not clamped) against
// the frame of `frame_edges`, with the template (`template_keypoints` in template units and
// its image). Pixel positions, the keypoint and the distances are float32, each step
// rounded to float ((a - x)(a - x) + (b - y)(b - y), then sqrt); a pixel is nearby at a
// distance <= 80. Means of positions and distances are double sums of the float32 values in
// row-major order over the count; direction, its length and the expected-/predicted-only
// neighbourhood tests (double distance <= 80) are double. Never throws for failures of the
// projection or the masks: they end in `failure` with the entries made so far.
MisalignmentAnalysis AnalyseMisalignment(const Keypoints& keypoints, const FrameEdges& frame_edges,
                                         const Keypoints& template_keypoints,
                                         const TemplateImage& template_image);

// The walk alone, on the masks of expected and detected lines as bits (non-zero pixels), of
// one box (the same box, first word and row length; every differing pixel of the frame lies
// in the box). Pixels are visited in row-major order, only where the two masks differ and
// only in each keypoint's window of +-81 pixels.
MisalignmentInfo WalkMisalignment(const Keypoints& keypoints, const BitImage& lines_expected,
                                  const BitImage& lines_predicted);

// The same on CV_8UC1 masks cut to `box` (both of the box's size, which gives the masks'
// place in the frame). Exposed for tests of its rules.
MisalignmentInfo WalkMisalignment(const Keypoints& keypoints, const cv::Mat& lines_expected,
                                  const cv::Mat& lines_predicted, const cv::Rect& box);

}  // namespace mivra

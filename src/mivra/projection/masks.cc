/*
 * Thresholds a warped template's grey image into a ground mask and a lines mask, and throws
 * InvalidMask when either one looks implausible. ValidateTemplateMasks judges the ground before
 * the lines and stops at the first broken rule. Two-dimensional CV_8UC1 masks are scanned into
 * runs, and the rules then read those runs; a pair with a mask of another kind goes through
 * OpenCV's whole-mask calls. The runs live in a scratch object that the second scan refills, so
 * results of the first must be copied out before it. ValidateMaskGround and ValidateMaskLines
 * instead judge a single mask by the sum of its values.
 */
#include "mivra/projection/masks.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/imaging/regions.h"
#include "mivra/imaging/scratch.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// (grey > level) as a 0/1 CV_8UC1 mask. For 8-bit grey a threshold straight to 1 gives the
// same mask as threshold-to-255 followed by "> 0"; other depths take the long way.
void BinaryAbove(const cv::Mat& grey, double level, cv::Mat* out) {
  if (grey.depth() == CV_8U) {
    cv::threshold(grey, *out, level, 1, cv::THRESH_BINARY);
    return;
  }
  cv::Mat thresholded;
  cv::threshold(grey, thresholded, level, 255, cv::THRESH_BINARY);
  // The compare writes 255 where it holds, so the mask still has to be cut down to its lowest bit
  // to become 0/1.
  cv::compare(thresholded, 0, *out, cv::CMP_GT);
  *out &= 1;
}

// Sum of every element of every channel, as the array sum does.
double SumAll(const cv::Mat& mask) {
  // A cv::Scalar has four slots and unused channels stay 0, so adding all four works for one to
  // four channels.
  const cv::Scalar s = cv::sum(mask);
  return s[0] + s[1] + s[2] + s[3];
}

// Counts channels as well as pixels, to match SumAll; the double result keeps the share from being
// an integer division.
double ElementCount(const cv::Mat& mask) {
  return static_cast<double>(mask.total()) * mask.channels();
}

// The limit is inclusive: 9000 of 10000 pixels is rejected, 8990 passes. For an empty mask 0 / 0
// is NaN, which compares false, so nothing is thrown.
void CheckGroundShare(double area_covered) {
  if (area_covered >= 0.9) RejectGroundShare(area_covered);
}

}  // namespace

void RejectGroundRegions(int regions) {
  throw InvalidMask("Projected ground should be a single object, detected " +
                    std::to_string(regions));
}

// Takes a fraction and prints the measured share, not the limit: 0.996 reads as 99.60%.
void RejectGroundShare(double share) {
  throw InvalidMask("Projected ground covers more than " + FormatFixed(share * 100, 2) +
                    "% of the image surface which is unrealistic");
}

void RejectNoLines() { throw InvalidMask("No projected lines"); }

void RejectFullLines() { throw InvalidMask("Projected lines cover the entire image surface"); }

void RejectWideLine() { throw InvalidMask("A projected line is too wide"); }

void MasksFromGrey(const cv::Mat& grey, TemplateMasks* masks) {
  BinaryAbove(grey, kGroundLevel, &masks->ground);
  BinaryAbove(grey, kLineLevel, &masks->lines);
}

TemplateMasks MasksFromGrey(const cv::Mat& grey) {
  TemplateMasks masks;
  MasksFromGrey(grey, &masks);
  return masks;
}

TemplateMasks ExtractMasksNoValidation(const cv::Mat& warped_template) {
  cv::Mat grey;
  cv::cvtColor(warped_template, grey, cv::COLOR_BGR2GRAY);
  return MasksFromGrey(grey);
}

namespace {

// The rules as their plain steps state them, for masks of another type than CV_8UC1 (whose
// errors are those steps' own).
void ValidateOtherMasks(const TemplateMasks& masks, cv::Rect* ground_box, cv::Rect* lines_box,
                        long long* lines_count) {
  const long long ground_count = cv::countNonZero(masks.ground);
  if (ground_count == 0) throw InvalidMask("No projected ground (empty mask)");
  const cv::Rect gbox = cv::boundingRect(masks.ground);
  // Widening before the multiplication keeps a large box from overflowing int. A single pixel or a
  // straight one-pixel row also fills its box and is rejected here.
  if (ground_count == static_cast<long long>(gbox.width) * gbox.height) {
    throw InvalidMask("Projected ground should not be rectangular");
  }
  // Every non-zero pixel lies inside the box, so counting on the crop loses no region.
  const int num_distinct_regions = CountRegions(masks.ground(gbox));
  if (num_distinct_regions > 1) RejectGroundRegions(num_distinct_regions);
  CheckGroundShare(static_cast<double>(ground_count) / ElementCount(masks.ground));

  const long long line_count = cv::countNonZero(masks.lines);
  if (line_count == 0) RejectNoLines();
  if (static_cast<double>(line_count) == ElementCount(masks.lines)) RejectFullLines();
  const cv::Rect lbox = cv::boundingRect(masks.lines);
  if (HasAWideLine(masks.lines(lbox))) RejectWideLine();
  // Results are written only once every rule has passed, so a throw leaves the caller's values as
  // they were.
  if (ground_box != nullptr) *ground_box = gbox;
  if (lines_box != nullptr) *lines_box = lbox;
  if (lines_count != nullptr) *lines_count = line_count;
}

bool IsPlainMask(const cv::Mat& mask) { return mask.type() == CV_8UC1 && mask.dims == 2; }

// Shorter side over longer side, so at most 1: a 10 x 3 box gives 0.3, and only a square reaches
// 1.0. A 45 degree line has a square box and counts as wide, however thin it is.
bool IsWide(const cv::Rect& r, double max_aspect_ratio) {
  const double aspect_ratio = static_cast<double>(std::min(r.width, r.height)) /
                              static_cast<double>(std::max(r.width, r.height));
  return aspect_ratio >= max_aspect_ratio;
}

}  // namespace

void ValidateTemplateMasks(const TemplateMasks& masks, cv::Rect* ground_box, cv::Rect* lines_box,
                           long long* lines_count) {
  if (!IsPlainMask(masks.ground) || !IsPlainMask(masks.lines)) {
    ValidateOtherMasks(masks, ground_box, lines_box, lines_count);
    return;
  }
  // The masks are 0/1, so every sum of the rules is a count. One pass over each mask gives
  // its runs, and from them its count, its box, the ground's regions and the lines' pieces.
  struct MaskRulesRuns {};
  MaskRuns& runs = ThreadScratchValue<MaskRuns, MaskRulesRuns>();
  ScanMaskRuns(masks.ground, &runs);
  ValidateGroundRuns(runs, ElementCount(masks.ground));
  // Copied now because the next scan overwrites the box along with the rest of the runs.
  const cv::Rect gbox = runs.box;
  ScanMaskRuns(masks.lines, &runs);
  ValidateLineRuns(runs, ElementCount(masks.lines));
  if (ground_box != nullptr) *ground_box = gbox;
  if (lines_box != nullptr) *lines_box = runs.box;
  if (lines_count != nullptr) *lines_count = runs.count;
}

// The empty test comes first, so the later rules can rely on a box around at least one pixel.
// `elements` is the size of the whole mask, not of the box.
void ValidateGroundRuns(const MaskRuns& runs, double elements) {
  if (runs.count == 0) throw InvalidMask("No projected ground (empty mask)");
  const cv::Rect gbox = runs.box;
  if (runs.count == static_cast<long long>(gbox.width) * gbox.height) {
    throw InvalidMask("Projected ground should not be rectangular");
  }
  const int num_distinct_regions = CountRegions(runs);
  if (num_distinct_regions > 1) RejectGroundRegions(num_distinct_regions);
  CheckGroundShare(static_cast<double>(runs.count) / elements);
}

void ValidateLineRuns(const MaskRuns& runs, double elements) {
  // Must precede the full test: with no elements, 0 == 0 would otherwise report full lines.
  if (runs.count == 0) RejectNoLines();
  if (static_cast<double>(runs.count) == elements) RejectFullLines();
  if (AnyOutermostRegionBox(runs, [](const cv::Rect& r) { return IsWide(r, 1.0); })) {
    RejectWideLine();
  }
}

TemplateMasks ExtractMasksForGroundAndLines(const cv::Mat& warped_template) {
  TemplateMasks masks = ExtractMasksNoValidation(warped_template);
  ValidateTemplateMasks(masks);
  return masks;
}

int CountLabels(const cv::Mat& mask) {
  if (mask.empty()) return 1;
  cv::Mat labels;
  return cv::connectedComponents(mask, labels);
}

// Has no empty or rectangle rule, so an all-zero mask passes. The share adds up pixel values, so
// it is a true coverage only for 0/1 masks.
void ValidateMaskGround(const cv::Mat& mask) {
  const int num_labels = CountLabels(mask);
  // Label 0 is the background, which is counted even when there is no region.
  const int num_distinct_regions = num_labels - 1;
  if (num_distinct_regions > 1) RejectGroundRegions(num_distinct_regions);
  CheckGroundShare(SumAll(mask) / ElementCount(mask));
}

void ValidateMaskLines(const cv::Mat& mask) {
  const double sum = SumAll(mask);
  if (sum == 0) RejectNoLines();
  if (sum == ElementCount(mask)) RejectFullLines();
  if (HasAWideLine(mask)) RejectWideLine();
}

bool HasAWideLine(const cv::Mat& mask, double max_aspect_ratio) {
  const auto wide = [max_aspect_ratio](const cv::Rect& r) { return IsWide(r, max_aspect_ratio); };
  // The outer contours' boxes from the mask's runs; other types through findContours (and
  // its errors).
  if (IsPlainMask(mask)) {
    struct OutermostRuns {};
    MaskRuns& runs = ThreadScratchValue<MaskRuns, OutermostRuns>();
    ScanMaskRuns(mask, &runs);
    return AnyOutermostRegionBox(runs, wide);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& contour : contours) {
    if (wide(cv::boundingRect(contour))) return true;
  }
  return false;
}

}  // namespace mivra

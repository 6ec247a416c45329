// Ground and line masks of a warped template, and the rules that reject an implausible
// projection.
//
// Masks are CV_8UC1 arrays of 0 and 1 with the image's height and width (a BinaryMask).
// Ground is grey > 10, line is grey > 200 (grey = BGR-to-grey conversion of the image).
#pragma once

#include <opencv2/core.hpp>

#include "mivra/imaging/regions.h"
#include "mivra/imaging/template_warp.h"

namespace mivra {

struct TemplateMasks {
  cv::Mat ground;  // 1 on every pixel of the projected pitch, lines included
  cv::Mat lines;   // 1 on the painted lines
};

// The two masks, no rule applied. `warped_template` is a 3- or 4-channel image of a depth
// cvtColor takes (CV_8U in every call of the system); cv::Exception otherwise. The input is
// not modified.
TemplateMasks ExtractMasksNoValidation(const cv::Mat& warped_template);

// The two masks after every rule, in this order; the first failing rule throws InvalidMask:
//   1 "No projected ground (empty mask)"
//   2 "Projected ground should not be rectangular" (ground fills its upright bounding box)
//   3-4 ValidateMaskGround, 5-7 ValidateMaskLines.
TemplateMasks ExtractMasksForGroundAndLines(const cv::Mat& warped_template);

// The grey levels the masks lie above: the projected ground's and the painted lines'.
constexpr unsigned char kGroundLevel = 10;
constexpr unsigned char kLineLevel = 200;
// The same two levels, as the template's warp table classes its constant areas by them.
constexpr WarpValueLevels kMaskLevels{kGroundLevel, kLineLevel};

// The two masks of an already grey warped template (any depth threshold takes).
TemplateMasks MasksFromGrey(const cv::Mat& grey);
// The same into the Mats of `masks`, whose storage is reused when it has the size and type.
void MasksFromGrey(const cv::Mat& grey, TemplateMasks* masks);

// The seven rules on masks of ExtractMasksNoValidation/MasksFromGrey (0/1 masks), in order;
// throws as ExtractMasksForGroundAndLines does. Also gives the bounding boxes of the ground
// and of the lines and the lines' pixel count, which the rules compute anyway (scorers reuse
// them).
void ValidateTemplateMasks(const TemplateMasks& masks, cv::Rect* ground_box = nullptr,
                           cv::Rect* lines_box = nullptr, long long* lines_count = nullptr);

// The same rules on the masks' runs (ScanMaskRuns or ScanBitRuns of masks of `elements`
// pixels each): the ground's four, then the lines' three; the first failing one throws as
// above. Rules read nothing else, so runs made from bits give the bytes' answers.
void ValidateGroundRuns(const MaskRuns& ground, double elements);
void ValidateLineRuns(const MaskRuns& lines, double elements);

// Ground rules on an 8-bit mask: InvalidMask "Projected ground should be a single object,
// detected N" for N > 1 eight-connected regions; InvalidMask "Projected ground covers more
// than P% of the image surface which is unrealistic" (P = share * 100, two decimals) when the
// sum of the values over the element count is >= 0.9. cv::Exception for a mask that
// connectedComponents refuses.
void ValidateMaskGround(const cv::Mat& mask);

// The label count of connectedComponents (8-connectivity, the background label included):
// regions + 1. An empty mask has the background label only (OpenCV's labelling would read
// outside it). cv::Exception for a mask the labelling refuses.
int CountLabels(const cv::Mat& mask);

// Line rules: InvalidMask "No projected lines" (sum 0), "Projected lines cover the entire
// image surface" (sum == element count), "A projected line is too wide" (HasAWideLine).
void ValidateMaskLines(const cv::Mat& mask);

// The rejections of the rules above, each text stated here once (InvalidMask): for a caller
// that tests a rule's condition with arithmetic of its own (the host's, on masks of any
// element type).
[[noreturn]] void RejectGroundRegions(int regions);  // "... single object, detected N"
[[noreturn]] void RejectGroundShare(double share);   // "... covers more than P% ..."
[[noreturn]] void RejectNoLines();                   // "No projected lines"
[[noreturn]] void RejectFullLines();                 // "... cover the entire image surface"
[[noreturn]] void RejectWideLine();                  // "A projected line is too wide"

// True as soon as an outermost contour (RETR_EXTERNAL, CHAIN_APPROX_SIMPLE) has a bounding
// box with min(w, h) / max(w, h) >= max_aspect_ratio; false without contours.
// cv::Exception for a mask findContours refuses.
bool HasAWideLine(const cv::Mat& mask, double max_aspect_ratio = 1.0);

}  // namespace mivra

// The single-frame keypoint score: the share of the template's expected line pixels that
// fall on lines detected in the frame, after keypoint cleaning, the blacklist rejection and
// the projection, mask, coverage and noise rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/util/score.h"

namespace mivra {

// Groups of four 1-based keypoint numbers; a set whose present points all lie in one group
// is rejected when the group's first two members lie near a common frame border.
using BlacklistGroup = std::vector<long long>;
using BlacklistGroups = std::vector<BlacklistGroup>;

// The 18 groups, in table order.
const BlacklistGroups& DefaultBlacklists();

// Border bits of NearEdges.
enum Border : unsigned { kLeft = 1, kRight = 2, kTop = 4, kBottom = 8 };

// The borders the point lies within t pixels of, each test inclusive:
// x <= t left, x >= W - t right, y <= t top, y >= H - t bottom. NaN is near nothing.
unsigned NearEdges(double x, double y, double width, double height, double t = 50);

// The same rule over any number type N with <=, >= and - (the binding's host numbers keep
// their own arithmetic and errors), each test in the order above.
template <typename N>
unsigned NearEdgesOf(const N& x, const N& y, const N& width, const N& height, const N& t) {
  unsigned edges = 0;
  if (x <= t) edges |= kLeft;
  if (x >= width - t) edges |= kRight;
  if (y <= t) edges |= kTop;
  if (y >= height - t) edges |= kBottom;
  return edges;
}

// Both points near at least one common border (t = 100 in the score).
bool BothPointsSameDirection(const Keypoint& a, const Keypoint& b, double width, double height,
                             double t = 100);

// The same from the two points' NearEdges bits.
bool ShareABorder(unsigned edges_a, unsigned edges_b);

// A new list: entries outside 0 <= x < width, 0 <= y < height become (0, 0); others are kept
// as they are. (0, 0) stays (0, 0).
Keypoints CleanKeypoints(const Keypoints& frame_keypoints, int width, int height);

// 1-based numbers of the present entries, ascending.
std::vector<int> PresentNumbers(const Keypoints& keypoints);

// "[1, 2, 3]" ("[]" when empty).
std::string FormatNumberList(const std::vector<int>& numbers);

// True when a group qualifies for rejection. `cleaned` must already be cleaned. Throws
// IndexError "list index out of range" when a qualifying group's tested member lies past the
// end of `cleaned`.
bool IsBlacklisted(const Keypoints& cleaned, int width, int height,
                   const BlacklistGroups& blacklists = DefaultBlacklists());

// How a score call ended; each outcome but kAccepted has its printed line.
enum class ScoreOutcome {
  kAccepted,
  kBlacklisted,     // "Suspect keypoints!: [..]", integer 0
  kSmallCoverage,   // "bbox_area / frame_area < 0.2", 0.0
  kNoise,           // "threshold exceeded" (also an info log record), 0.0
  kInvalid,         // "InvalidMask or ValueError in keypoint evaluation: " + text, 0.0
  kUnexpected,      // "Unexpected error in keypoint evaluation: " + text, 0.0
};

struct KeypointScore {
  Score score;
  ScoreOutcome outcome = ScoreOutcome::kAccepted;
  std::string line;  // the line to print; empty when accepted
};

// The blacklist rejection of a cleaned set (integer 0 and its "Suspect keypoints!" line), or
// nothing when no group qualifies. Throws as IsBlacklisted.
std::optional<KeypointScore> BlacklistRejection(const Keypoints& cleaned, int width, int height,
                                                const BlacklistGroups& blacklists);

// The score of a failed call: kInvalid for an InvalidMask or ValueError (`invalid`), else
// kUnexpected, with the exception's text in its line.
KeypointScore FailedScore(bool invalid, const std::string& text);

// The lines a keypoint set expects and the frame shows, as far as the two can meet: the grey
// template projected through the keypoints (fit, warp, corner check) into this thread's
// scratch buffers, the mask rules, and the frame's detected lines cut to the ground. Both
// masks cover `box` (the ground's box grown by the dilation): outside it both are 0. They
// live in this thread's buffers and stay valid until this thread projects again. Throws what
// the projection and the mask rules throw (InvalidMask, ValueError, cv::Exception).
struct ProjectedLines {
  cv::Rect box;
  cv::Mat expected;              // 0/1 expected-line mask within box (a view)
  const BitImage* predicted = nullptr;  // the detected lines as bits, of `box`
  cv::Rect lines_box;  // the box of the expected lines' pixels, in frame coordinates
};
ProjectedLines ProjectLinesOntoFrame(const Keypoints& template_keypoints,
                                     const Keypoints& frame_keypoints,
                                     const TemplateImage& template_image,
                                     const FrameEdges& frame_edges);

// Steps 8 to 11 of the score (overlap, coverage, noise, quotient) on the expected-line mask
// of a warped template and the predicted-line mask of the frame, both 0/1 CV_8UC1 of the
// frame's size, the expected one with at least one line pixel. Throws nothing of its own.
KeypointScore ScoreLineMasks(const cv::Mat& lines_expected, const cv::Mat& lines_predicted,
                             int frame_height, int frame_width);

// The number of pixels non-zero in both `a` and `b`: countNonZero of their bitwise and,
// without the image in between when both are CV_8UC1 of one size (views included); other
// input goes through bitwise_and and countNonZero, with their errors (cv::Exception).
long long CountOverlap(const cv::Mat& a, const cv::Mat& b);

// The number of 1 bits of `bits`: the pixels of its mask.
long long CountLineBits(const BitImage& bits);

// The pixels of `common` (inside both boxes) where the `predicted` bits are 1 and the lines'
// value (a CV_8UC1 0/1 mask of `lines_box`) is odd: for 0/1 masks, the count of their bitwise
// and. The lines are read only under predicted pixels.
long long CountOverlapBits(const cv::Mat& lines, const cv::Rect& lines_box,
                           const BitImage& predicted, const cv::Rect& common);
// The same with the lines as bits too: the 1 bits common to both in the rows and words of
// `common` (inside both boxes); each holds 0 outside its box.
long long CountOverlapBits(const BitImage& lines, const BitImage& predicted,
                           const cv::Rect& common);

// The single-frame score of one keypoint set, without printing. `frame_edges` gives the
// frame's size and its edges (computed on first use and reused by every later call with the
// same value: score many sets of one frame with one FrameEdges). Never throws for failures
// of the score's own work: InvalidMask and ValueError become kInvalid, any other exception
// kUnexpected, each with its text (the exception's what()). std::bad_alloc is also caught.
// A TemplateImage made once and passed to every call spares the per-call check of its
// channels (a cv::Mat converts implicitly).
KeypointScore ScoreKeypointsForFrame(const Keypoints& template_keypoints,
                                     const Keypoints& frame_keypoints,
                                     const TemplateImage& template_image,
                                     const FrameEdges& frame_edges,
                                     const BlacklistGroups& blacklists = DefaultBlacklists());

// Prints the line of a score (after the info record "threshold exceeded" for kNoise) through
// PrintLine and Log; prints nothing for an accepted score.
void ReportScore(const KeypointScore& result);

// evaluate_keypoints_for_frame: ScoreKeypointsForFrame, then ReportScore; returns the score.
Score EvaluateKeypointsForFrame(const Keypoints& template_keypoints,
                                const Keypoints& frame_keypoints,
                                const TemplateImage& template_image,
                                const FrameEdges& frame_edges,
                                const BlacklistGroups& blacklists = DefaultBlacklists());

}  // namespace mivra

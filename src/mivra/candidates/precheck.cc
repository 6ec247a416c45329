/*
 * Decides whether a keypoint set would fail in projection or mask extraction, and hands back the
 * masks when it got as far as making them. The steps run in a fixed order, each using what the one
 * before produced: pairing and fit, corner check, warp, masks. The first failure ends the check,
 * and a step that throws is turned into a rejection message. Without a frame or a template image
 * the check ends after the corners and accepts the set with no warped data.
 */
#include "mivra/candidates/precheck.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/projection/masks.h"
#include "mivra/imaging/scratch.h"
#include "mivra/records/pitch.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

InvalidMaskCheck Rejected(std::string message) {
  return InvalidMaskCheck{true, std::move(message), std::nullopt};
}

// Reads the end time itself, so it has to be called directly after the step it measures.
void PrintTiming(const char* step, int64_t frame_number, double start_time) {
  const double end_time = WallClockSeconds();
  PrintLine(std::string(step) + " time for frame " + std::to_string(frame_number) + ": " +
            FormatPythonFloat(end_time - start_time) + " seconds");
}

// Looks at the front entry alone, which is enough only while the entries are in ascending slot
// order. With a front slot of 5 and an end of 4 it returns null, because the walk never gets to
// that entry.
const UnreadableEntry* FirstUnreadableBelow(const UnreadableEntries& unreadable, size_t end) {
  if (unreadable.empty() || unreadable.front().slot >= end) return nullptr;
  return &unreadable.front();
}

// Steps 2 to 4: the pairing of strictly positive frame points and the plain fit. Returns the
// rejection, or nothing with `homography` set.
std::optional<InvalidMaskCheck> PairAndFit(const Keypoints& template_list,
                                           const Keypoints& frame_keypoints,
                                           const UnreadableEntries& unreadable,
                                           cv::Mat* homography) {
  const size_t n = std::min(template_list.size(), frame_keypoints.size());
  // The walk reads every entry up to the shorter list: an unreadable one fails it there.
  if (const UnreadableEntry* bad = FirstUnreadableBelow(unreadable, n)) {
    throw RuntimeError(bad->text);
  }
  std::vector<cv::Point2f> template_points;
  std::vector<cv::Point2f> frame_points;
  for (size_t i = 0; i < n; ++i) {
    const Keypoint& p = frame_keypoints[i];
    // Written as a negated test so that a NaN coordinate is skipped as well; `p.x <= 0 || p.y <=
    // 0` would be false for NaN and let it through. A point on the border, such as (0, 50), is
    // skipped too.
    if (!(p.x > 0 && p.y > 0)) continue;
    // Both lists grow together, so equal positions keep naming the same pitch point after entries
    // have been skipped.
    template_points.push_back(ToFloat32Point(template_list[i]));
    frame_points.push_back(ToFloat32Point(p));
  }
  // A homography has eight free parameters and each pair supplies two equations, so four pairs are
  // the minimum.
  if (frame_points.size() < 4) return Rejected("Not enough keypoints for homography");
  *homography = FitPlainHomography(template_points, frame_points);
  // An empty matrix means that no fit was found, and it must not reach the corner check.
  if (homography->empty()) return Rejected("Failed to compute homography");
  return std::nullopt;
}

std::string Lower(std::string s) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Falls back to the built-in pitch table, so the geometric checks also work before a template has
// been loaded.
Keypoints PrecheckTemplateKeypoints(const TemplateSnapshot& snapshot) {
  if (snapshot.keypoints_loaded) return snapshot.keypoints;
  const PitchTable& table = TemplateKeypoints();
  return Keypoints(table.begin(), table.end());
}

InvalidMaskCheck CheckKeypointsWouldCauseInvalidMask(const FrameContext& context,
                                                     const Keypoints& frame_keypoints,
                                                     WarpKeep keep,
                                                     const UnreadableEntries& unreadable) {
  const CandidateFrame& frame = context.frame;
  Keypoints template_list;
  cv::Mat homography;
  try {
    template_list = PrecheckTemplateKeypoints(context.snapshot);
    if (auto rejected = PairAndFit(template_list, frame_keypoints, unreadable, &homography)) {
      return *rejected;
    }
  } catch (const std::exception& e) {
    // A failed check is never reported as a valid set.
    return Rejected("Validation error: " + ExceptionText(e));
  }

  try {
    ValidateProjectedCorners(template_list, homography);
  } catch (const std::exception& e) {
    // The search ignores case, so "Twisted" and "twisted" both give the fixed bowtie message,
    // while other texts are passed on unchanged.
    const std::string text = ExceptionText(e);
    return Rejected(Lower(text).find("twisted") != std::string::npos ? "Projection twisted (bowtie)"
                                                                     : text);
  }

  // This accepts the set with `warped_data` empty, and callers have to test for that before they
  // use the masks.
  if (!frame.present || !context.snapshot.image_loaded()) return InvalidMaskCheck{};

  // The projection: the colour template only when the caller wants it; otherwise its grey
  // channel, whose warp is the grey of the colour warp, or the grey of the colour warp put
  // together channel by channel.
  double start_time = WallClockSeconds();
  // A caller that wants only masks still gets the colour warp when the template has neither a grey
  // channel nor channel tables to work from.
  const bool colour = keep == WarpKeep::kColour ||
                      (context.template_image.grey().empty() &&
                       context.template_image.channel_tables().empty());
  cv::Mat warped;
  try {
    // A frame that is present but has no readable size fails here, inside the try, and is rejected
    // as "Projection failed: " plus its size error. The edges below may be read only after this
    // test.
    if (!frame.sized()) throw RuntimeError(frame.size_error);
    const int width = frame.edges->width(), height = frame.edges->height();
    if (colour) {
      warped = ProjectImageUsingKeypoints(context.template_image.image(), template_list, frame_keypoints,
                                          width, height);
    } else {
      // The grey warp does not leave the call: this thread's buffer serves.
      warped = ThreadScratch(ScratchSlot::kWarpedTemplate, cv::Size(width, height), CV_8UC1);
      ProjectTemplateGrey(template_list, frame_keypoints, context.template_image, width, height, &warped);
    }
  } catch (const InvalidMask& e) {
    return Rejected(std::string("Projection validation failed: ") + e.what());
  } catch (const std::exception& e) {
    return Rejected("Projection failed: " + ExceptionText(e));
  }
  // Reached only when the warp succeeded, so a rejected projection prints no timing line.
  PrintTiming("project_image_using_keypoints", context.frame_number, start_time);

  start_time = WallClockSeconds();
  WarpedData data;
  try {
    cv::Mat grey = warped;
    // `grey` starts out sharing the pixels of `warped`. The conversion changes the type, so OpenCV
    // gives it a new buffer and the colour warp stays intact for kColour below.
    if (colour) cv::cvtColor(warped, grey, cv::COLOR_BGR2GRAY);
    const TemplateMasks masks = MasksFromGrey(grey);
    // Throws for unusable masks and fills in the ground box, so the masks are stored only once
    // they have passed.
    ValidateTemplateMasks(masks, &data.ground_box);
    data.mask_ground = masks.ground;
    data.mask_lines_expected = masks.lines;
  } catch (const InvalidMask& e) {
    return Rejected(std::string("Mask extraction validation failed: ") + e.what());
  } catch (const std::exception& e) {
    return Rejected("Mask extraction failed: " + ExceptionText(e));
  }
  PrintTiming("extract_masks_for_ground_and_lines", context.frame_number, start_time);

  // The whole check has still run for such a caller; just its products are dropped.
  if (keep == WarpKeep::kNothing) return InvalidMaskCheck{};
  if (keep == WarpKeep::kColour) data.warped_template = warped;
  return InvalidMaskCheck{false, "", std::move(data)};
}

}  // namespace mivra

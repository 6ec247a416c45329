#include "mivra/projection/homography.h"

#include <cfloat>
#include <cstring>
#include <limits>
#include <mutex>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "mivra/imaging/scratch.h"
#include "mivra/projection/masks.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/kept_value.h"
#include "mivra/util/process_wide.h"

namespace mivra {

namespace {

// A double rounded to float32 as numpy does it, with values beyond the float range going to
// infinity explicitly (a plain cast of such a value is undefined behaviour).
float ToFloat32(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp: rounds to inf
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace

cv::Point2f ToFloat32Point(const Keypoint& p) {
  return cv::Point2f(ToFloat32(p.x), ToFloat32(p.y));
}

cv::Mat FitPlainHomography(const std::vector<cv::Point2f>& source,
                           const std::vector<cv::Point2f>& destination) {
  return cv::findHomography(source, destination);
}

cv::Mat FitHomography(const Keypoints& source, const Keypoints& destination, bool inverse) {
  const size_t n = std::min(source.size(), destination.size());
  std::vector<cv::Point2f> src_points;
  std::vector<cv::Point2f> dst_points;
  src_points.reserve(n);
  dst_points.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (IsMissingKeypoint(destination[i])) continue;
    src_points.push_back(ToFloat32Point(source[i]));
    dst_points.push_back(ToFloat32Point(destination[i]));
  }
  if (src_points.size() < 4) {
    throw ValueError("At least 4 valid keypoints are required for homography.");
  }
  cv::Mat h = inverse ? FitPlainHomography(dst_points, src_points)
                      : FitPlainHomography(src_points, dst_points);
  if (h.empty()) {
    throw ValueError(inverse ? "Failed to compute inverse homography."
                             : "Failed to compute homography.");
  }
  return h;
}

cv::Mat WarpImage(const cv::Mat& image, const cv::Mat& homography, int width, int height) {
  cv::Mat warped;
  cv::warpPerspective(image, warped, homography, cv::Size(width, height));
  return warped;
}

TemplateImage::TemplateImage(const cv::Mat& image) : image_(image) {
  const int cn = image.channels();
  if (image.depth() != CV_8U || (cn != 3 && cn != 4) || image.dims != 2 || image.empty()) return;
  // One pass: collect the first channel, give up at the first pixel whose colour channels
  // differ.
  cv::Mat grey(image.size(), CV_8UC1);
  bool equal = true;
  for (int y = 0; y < image.rows && equal; ++y) {
    const uchar* p = image.ptr<uchar>(y);
    uchar* g = grey.ptr<uchar>(y);
    for (int x = 0; x < image.cols; ++x, p += cn) {
      if (p[0] != p[1] || p[0] != p[2]) {
        equal = false;
        break;
      }
      g[x] = p[0];
    }
  }
  if (equal) {
    grey_ = grey;
    warp_table_ = TemplateWarpTable::FromGrey(grey_, kMaskLevels);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    cv::Mat channel;
    cv::extractChannel(image, channel, k);
    // The levels only class values for masks; a channel's warp is the same for any.
    TemplateWarpTable table = TemplateWarpTable::FromGrey(channel, WarpValueLevels{});
    if (table.empty()) {
      channel_tables_.clear();
      return;
    }
    channel_tables_.push_back(std::move(table));
  }
}

bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.dims != 2 || b.dims != 2 || a.type() != b.type() || a.rows != b.rows || a.cols != b.cols) {
    return false;
  }
  const size_t row_bytes = static_cast<size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) return false;
  }
  return true;
}

std::shared_ptr<const TemplateImage> SharedTemplateImage(const cv::Mat& image) {
  if (image.empty() || image.dims != 2) return std::make_shared<const TemplateImage>(image);
  // Never destroyed: a loop's thread may still score while the process exits.
  static std::atomic<ForkSafeMutex*> mutex_made{nullptr};
  static std::atomic<std::shared_ptr<const TemplateImage>*> kept_made{nullptr};
  ForkSafeMutex& mutex = MadeOnce(mutex_made, [] { return new ForkSafeMutex; });
  // Prepared from its own copy.
  auto& kept = MadeOnce(kept_made, [] { return new std::shared_ptr<const TemplateImage>; });
  std::shared_ptr<const TemplateImage> current;
  {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    current = kept;
  }
  if (current && SamePixels(current->image(), image)) return current;
  // Prepared outside the lock: two threads with a new template may both prepare it, and the
  // last one is kept; either is the same value.
  auto prepared = std::make_shared<const TemplateImage>(image.clone());
  std::lock_guard<ForkSafeMutex> lock(mutex);
  kept = prepared;
  return prepared;
}

namespace {

// What `check` says, asked once per process (kept_value.h); a check that throws says no.
template <bool (*check)()>
bool CheckedOnce() {
  static std::atomic<KeptValue<bool>*> made{nullptr};
  return MadeOnce(made, [] { return new KeptValue<bool>; }).Once([] {
    NoHostCode barred;
    try {
      return check();
    } catch (const std::exception&) {
      return false;
    }
  });
}

bool CheckColourWarpIsChannelWarps() {
  // Colour lines and patches over a coloured ground, every channel its own edges; with and
  // without a fourth channel.
  cv::Mat colour(61, 97, CV_8UC4, cv::Scalar(60, 140, 90, 255));
  cv::rectangle(colour, {0, 0}, {96, 60}, cv::Scalar(250, 255, 240, 3), 2);
  cv::line(colour, {48, 0}, {48, 60}, cv::Scalar(255, 230, 200, 90), 2);
  cv::circle(colour, {48, 30}, 12, cv::Scalar(20, 250, 255, 0), 2);
  cv::line(colour, {5, 50}, {40, 8}, cv::Scalar(200, 10, 90, 17), 3);
  cv::rectangle(colour, {70, 40}, {85, 52}, cv::Scalar(0, 7, 0, 200), cv::FILLED);
  cv::Mat three;
  cv::cvtColor(colour, three, cv::COLOR_BGRA2BGR);
  const cv::Mat views[] = {
      (cv::Mat_<double>(3, 3) << 1.9, 0.35, 12.5, -0.12, 1.1, 20.25, 0.0004, 0.0021, 1.0),
      (cv::Mat_<double>(3, 3) << 1.3, 0.2, 30.0, 0.05, -0.4, 60.0, 0.001, -0.02, 1.0),
      (cv::Mat_<double>(3, 3) << 0.71, -0.2, 3.3, 0.1, 0.23, 1.7, 0.0003, 0.001, 1.0),
  };
  const cv::Size sizes[] = {{160, 90}, {160, 90}, {67, 9}};
  for (const cv::Mat& image : {three, colour}) {
    for (int i = 0; i < 3; ++i) {
      cv::Mat whole;
      cv::warpPerspective(image, whole, views[i], sizes[i]);
      for (int k = 0; k < 3; ++k) {
        cv::Mat channel, warped_channel, of_whole;
        cv::extractChannel(image, channel, k);
        cv::warpPerspective(channel, warped_channel, views[i], sizes[i]);
        cv::extractChannel(whole, of_whole, k);
        if (cv::countNonZero(warped_channel != of_whole) != 0) return false;
      }
    }
  }
  return true;
}

// cvtColor(COLOR_BGR2GRAY) of one 8-bit pixel as the installed OpenCV computes it: 15-bit
// fixed-point weights of 0.114, 0.587 and 0.299 (summing to 2^15), rounded; GreyOfBgrIsCvtColor
// checks it on every colour.
inline uchar GreyOfBgr(unsigned b, unsigned g, unsigned r) {
  return static_cast<uchar>((b * 3735u + g * 19235u + r * 9798u + 16384u) >> 15);
}

// GreyOfBgr of the pixels of three CV_8UC1 planes of one size into `grey` (made CV_8UC1 of
// their size, its storage kept when it has them), in row bands on OpenCV's threads.
void GreyOfPlanes(const cv::Mat& b, const cv::Mat& g, const cv::Mat& r, cv::Mat* grey) {
  grey->create(b.size(), CV_8UC1);
  cv::parallel_for_(cv::Range(0, b.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uchar* pb = b.ptr<uchar>(y);
      const uchar* pg = g.ptr<uchar>(y);
      const uchar* pr = r.ptr<uchar>(y);
      uchar* out = grey->ptr<uchar>(y);
      for (int x = 0; x < b.cols; ++x) out[x] = GreyOfBgr(pb[x], pg[x], pr[x]);
    }
  });
}

// Every colour through cvtColor and through GreyOfBgr, in rows of an even and of an odd width
// (the conversion's vector body and its scalar tail).
bool CheckGreyOfBgr() {
  cv::Mat colours(1 << 14, 1 << 10, CV_8UC3);
  for (int y = 0; y < colours.rows; ++y) {
    cv::Vec3b* p = colours.ptr<cv::Vec3b>(y);
    for (int x = 0; x < colours.cols; ++x) {
      const int i = (y << 10) | x;
      p[x] = cv::Vec3b(static_cast<uchar>(i), static_cast<uchar>(i >> 8),
                       static_cast<uchar>(i >> 16));
    }
  }
  for (const int width : {1024, 1021}) {
    const cv::Mat part = colours.colRange(0, width);
    cv::Mat theirs;
    cv::cvtColor(part, theirs, cv::COLOR_BGR2GRAY);
    for (int y = 0; y < part.rows; ++y) {
      const cv::Vec3b* p = part.ptr<cv::Vec3b>(y);
      const uchar* t = theirs.ptr<uchar>(y);
      for (int x = 0; x < width; ++x) {
        if (GreyOfBgr(p[x][0], p[x][1], p[x][2]) != t[x]) return false;
      }
    }
  }
  return true;
}

// The grey of the colour warp, from the exact warps of the first three channels (what the
// grey conversion reads of a 4-channel one), into `warped_grey`; false, writing nothing,
// where that does not apply.
bool ExactColourWarpGrey(const TemplateImage& template_image, const cv::Mat& homography,
                         cv::Size size, cv::Mat* warped_grey) {
  const std::vector<TemplateWarpTable>& tables = template_image.channel_tables();
  if (tables.size() != 3 || !ExactWarpAgreesWithOpenCv() || !ColourWarpIsChannelWarps() ||
      !GreyOfBgrIsCvtColor()) {
    return false;
  }
  // On this thread's buffers: only their grey leaves the call.
  constexpr ScratchSlot kSlots[3] = {ScratchSlot::kWarpedChannel0, ScratchSlot::kWarpedChannel1,
                                     ScratchSlot::kWarpedChannel2};
  std::array<cv::Mat, 3> channels;
  for (size_t k = 0; k < 3; ++k) {
    channels[k] = ThreadScratch(kSlots[k], size, CV_8UC1);
    if (!ExactTemplateWarp(tables[k], homography, size, &channels[k])) return false;
  }
  GreyOfPlanes(channels[0], channels[1], channels[2], warped_grey);
  return true;
}

// The warped grey channel when the template has one, else the grey of the colour warp where
// the exact channel warps apply, else the warped colour image, into `warped` (its storage
// reused when it has the size and type). Returns whether `warped` is grey already.
bool WarpTemplateChannels(const TemplateImage& template_image, const cv::Mat& homography,
                          int width, int height, cv::Mat* warped) {
  const cv::Mat& grey = template_image.grey();
  if (grey.empty()) {
    if (ExactColourWarpGrey(template_image, homography, cv::Size(width, height), warped)) {
      return true;
    }
    cv::warpPerspective(template_image.image(), *warped, homography, cv::Size(width, height));
    return false;
  }
  if (!template_image.warp_table().empty() && ExactWarpAgreesWithOpenCv() &&
      ExactTemplateWarp(template_image.warp_table(), homography, cv::Size(width, height),
                        warped)) {
    return true;
  }
  cv::warpPerspective(grey, *warped, homography, cv::Size(width, height));
  return true;
}

// The colour warp converted to grey (what fails, cvtColor's errors), unless it is grey already.
void GreyOfWarp(bool grey_already, cv::Mat* warped) {
  if (grey_already) return;
  cv::Mat grey;
  cv::cvtColor(*warped, grey, cv::COLOR_BGR2GRAY);
  *warped = grey;
}

}  // namespace

bool GreyOfBgrIsCvtColor() { return CheckedOnce<CheckGreyOfBgr>(); }

bool ColourWarpIsChannelWarps() { return CheckedOnce<CheckColourWarpIsChannelWarps>(); }

void WarpTemplateGrey(const TemplateImage& template_image, const cv::Mat& homography, int width,
                      int height, cv::Mat* warped_grey) {
  GreyOfWarp(WarpTemplateChannels(template_image, homography, width, height, warped_grey),
             warped_grey);
}

cv::Mat WarpTemplateGrey(const TemplateImage& template_image, const cv::Mat& homography,
                         int width, int height) {
  cv::Mat warped_grey;
  WarpTemplateGrey(template_image, homography, width, height, &warped_grey);
  return warped_grey;
}

void ProjectTemplateGrey(const Keypoints& template_keypoints, const Keypoints& frame_keypoints,
                         const TemplateImage& template_image, int width, int height,
                         cv::Mat* warped_grey, cv::Mat* h) {
  const cv::Mat homography = FitHomography(template_keypoints, frame_keypoints);
  const bool grey_already =
      WarpTemplateChannels(template_image, homography, width, height, warped_grey);
  ValidateProjectedCorners(template_keypoints, homography);
  if (h != nullptr) *h = homography;
  // The grey conversion comes after the corner check, as the masks come after the projection
  // (the exact colour warp's own conversion cannot fail).
  GreyOfWarp(grey_already, warped_grey);
}

cv::Mat ProjectImageUsingKeypoints(const cv::Mat& image, const Keypoints& source,
                                   const Keypoints& destination, int width, int height,
                                   bool inverse) {
  cv::Mat h = FitHomography(source, destination, inverse);
  cv::Mat warped = WarpImage(image, h, width, height);
  if (!inverse) ValidateProjectedCorners(source, h);
  return warped;
}

std::array<cv::Point2f, 4> ProjectTemplateCorners(const Keypoints& source_keypoints,
                                                  const cv::Mat& homography) {
  std::vector<cv::Point2f> corners;
  corners.reserve(4);
  for (int slot : kCornerSlots) {
    if (static_cast<size_t>(slot) >= source_keypoints.size()) {
      throw IndexError("list index out of range");
    }
    corners.push_back(ToFloat32Point(source_keypoints[slot]));
  }
  std::vector<cv::Point2f> warped;
  cv::perspectiveTransform(corners, warped, homography);
  return {warped[0], warped[1], warped[2], warped[3]};
}

void ValidateProjectedCorners(const Keypoints& source_keypoints, const cv::Mat& homography) {
  if (IsBowtie(ProjectTemplateCorners(source_keypoints, homography))) {
    throw InvalidMask("Projection twisted!");
  }
}

bool IsBowtie(const std::array<cv::Point2f, 4>& quad) { return IsBowtieOf(quad); }
bool IsBowtie(const std::array<cv::Point2d, 4>& quad) { return IsBowtieOf(quad); }

}  // namespace mivra

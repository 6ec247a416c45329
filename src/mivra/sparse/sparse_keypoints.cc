#include "mivra/sparse/sparse_keypoints.h"

#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "mivra/imaging/scratch.h"
#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/projection/masks.h"
#include "mivra/imaging/regions.h"
#include "mivra/sparse/band_search.h"
#include "mivra/sparse/placement.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"
#include "mivra/util/pyformat.h"
#include "mivra/util/interruption.h"
#include "mivra/util/kept_value.h"

namespace mivra {

// The ground of the scaled template in a frame of one size, and its box.
struct ScaledGround {
  cv::Mat mask;
  cv::Rect box;
};

class SparseGroundCache {
 public:
  // The ground for frames of `size`: kept from an earlier call, or made by make() now, once
  // (kept_value.h). What make() throws propagates and nothing is kept.
  template <typename Make>
  std::shared_ptr<const ScaledGround> Get(std::pair<int64_t, int64_t> size, Make&& make) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      const auto found = slots_.find(size);
      if (found != slots_.end()) slot = found->second;
    }
    if (!slot) {
      // Made with no lock held, as a slot joins the fork registry (fork_registry.h); the slot
      // of a thread that put its own first is kept, and this one dropped after the lock.
      const auto made = std::make_shared<Slot>();
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      slot = slots_.emplace(size, made).first->second;
    }
    return slot->Get([](const std::shared_ptr<const ScaledGround>&) { return true; },
                     [&] { return std::make_shared<const ScaledGround>(make()); });
  }

 private:
  using Slot = KeptValue<std::shared_ptr<const ScaledGround>>;
  ForkSafeMutex mutex_;
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Slot>> slots_;
};

std::shared_ptr<SparseGroundCache> NewSparseGroundCache() {
  return std::make_shared<SparseGroundCache>();
}

namespace {

// A frame size as OpenCV takes it.
int ToCvInt(int64_t v) {
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    throw OverflowError("Python int too large to convert to C int");
  }
  return static_cast<int>(v);
}

int64_t ScaleCoordinate(double t, double s) { return TruncateToInt64(RoundHalfEven(t * s)); }

// The steps of the analysis up to the ground the frames of its size share: the plainly
// scaled template, the fit, and the projection (from the state's cache when it has one).
std::shared_ptr<const ScaledGround> GroundOfFrame(int64_t frame_width, int64_t frame_height,
                                                  const FrameEdges& frame,
                                                  const SparseTemplateState& state,
                                                  const SourceKeypoints& source, double sx,
                                                  double sy) {
  // The plainly scaled template the analysis warps with.
  std::vector<PixelPoint> initial_scaled(source.size(), PixelPoint(0, 0));
  ScaleTemplatePlainly(source, sx, sy, &initial_scaled);
  Keypoints template_points, destination;
  template_points.reserve(source.size());
  destination.reserve(initial_scaled.size());
  for (size_t i = 0; i < source.size(); ++i) template_points.emplace_back(source[i].x, source[i].y);
  for (const PixelPoint& p : initial_scaled) {
    destination.emplace_back(static_cast<double>(p.x), static_cast<double>(p.y));
  }
  if (state.template_image_error) {
    FitHomography(template_points, destination);
    std::rethrow_exception(state.template_image_error);
  }
  const int width = ToCvInt(frame_width);
  const int height = ToCvInt(frame_height);
  // The warp is asked for no size when either side is not positive: it is template-sized.
  const cv::Size warp_size = width > 0 && height > 0 ? cv::Size(width, height)
                                                     : state.template_image->image().size();
  if (warp_size != cv::Size(frame.width(), frame.height())) {
    // Sizes this frame does not have (up to 2^31 - 1 a side): the warped template and its
    // masks would only reach the ground cut to be refused there. The same failure in the
    // same order (fit, warp, corner check, grey conversion and masks on one pixel, whose
    // errors do not depend on the size; the frame's own edge errors; the cut), without the
    // warp-sized work.
    cv::Mat one_pixel;
    ProjectTemplateGrey(template_points, destination, *state.template_image, 1, 1, &one_pixel);
    MasksFromGrey(one_pixel);
    CheckGroundMaskSize(frame, warp_size);
  }
  const auto project = [&] {
    // The projection kept grey: the masks need nothing else of the warped template.
    cv::Mat warped_grey;
    ProjectTemplateGrey(template_points, destination, *state.template_image, width, height,
                        &warped_grey);
    ScaledGround ground;
    ground.mask = MasksFromGrey(warped_grey).ground;
    ground.box = NonZeroBox(ground.mask);
    return ground;
  };
  return state.ground_cache ? state.ground_cache->Get({frame_width, frame_height}, project)
                            : std::make_shared<const ScaledGround>(project());
}

// Steps 5 to 9: everything that the fallback guards. Returns false when no dense band was
// found.
bool AnalyseFrame(int64_t frame_width, int64_t frame_height, const FrameEdges& frame,
                  const SparseTemplateState& state, const SourceKeypoints& source, double sx,
                  double sy, std::vector<PixelPoint>* scaled) {
  const std::shared_ptr<const ScaledGround> ground =
      GroundOfFrame(frame_width, frame_height, frame, state, source, sx, sy);
  // The predicted lines as bits in the ground's reach: outside it the mask is 0, and the
  // band counts need nothing but the bits.
  struct PredictedLines {};
  BitImage& predicted_lines = ThreadScratchValue<BitImage, PredictedLines>();
  PredictedLineBitsInBox(frame, ground->mask, PredictedLinesBox(frame, ground->box),
                         &predicted_lines);
  const BandSearchResult bands = SearchDenseBands(predicted_lines, frame.Edges().size(),
                                                  frame_width, frame_height, source);
  if (!bands.found()) return false;
  PlaceSparseKeypoints(bands.chosen(), source, frame_width, frame_height, scaled);
  return true;
}

}  // namespace

SparseTemplateState SparseStateFromSnapshot(const TemplateSnapshot& snapshot,
                                            const SourceKeypoints& football_keypoints) {
  SparseTemplateState state;
  if (snapshot.keypoints_loaded) {
    std::vector<TemplatePoint> points;
    points.reserve(snapshot.keypoints.size());
    for (const cv::Point2d& p : snapshot.keypoints) {
      points.push_back({p.x, p.y, std::isfinite(p.x) && std::floor(p.x) == p.x});
    }
    state.template_keypoints = SourceKeypoints(std::move(points));
  }
  if (snapshot.image_loaded()) state.template_image = *SharedTemplateImage(snapshot.image);
  state.template_max_x = snapshot.max_x;
  state.template_max_y = snapshot.max_y;
  state.football_keypoints = football_keypoints;
  state.ground_cache = NewSparseGroundCache();
  return state;
}

double SparseScaleFactor(int64_t frame_extent, double template_max) {
  const double divisor = template_max == 0.0 ? 1.0 : template_max;
  return static_cast<double>(frame_extent) / divisor;
}

void ScaleTemplatePlainly(const SourceKeypoints& source, double sx, double sy,
                          std::vector<PixelPoint>* scaled) {
  for (size_t i = 0; i < source.size(); ++i) {
    const TemplatePoint& p = source[i];
    if (p.x > 0 && p.y > 0) (*scaled)[i] = {ScaleCoordinate(p.x, sx), ScaleCoordinate(p.y, sy)};
  }
}

std::vector<PixelPoint> GenerateSparseTemplateKeypoints(int64_t frame_width,
                                                        int64_t frame_height,
                                                        const FrameEdges* frame,
                                                        const SparseTemplateState& state) {
  const SourceKeypoints& source =
      state.template_keypoints ? *state.template_keypoints : state.football_keypoints;
  const double sx = SparseScaleFactor(frame_width, state.template_max_x);
  const double sy = SparseScaleFactor(frame_height, state.template_max_y);
  std::vector<PixelPoint> scaled(source.size(), PixelPoint(0, 0));

  if (frame == nullptr || !state.template_image || !state.template_keypoints) {
    ScaleTemplatePlainly(source, sx, sy, &scaled);
    return scaled;
  }
  try {
    if (!AnalyseFrame(frame_width, frame_height, *frame, state, source, sx, sy, &scaled)) {
      PrintLine("No dense line found");
    }
    return scaled;
  } catch (const std::exception& e) {
    PrintLine(std::string("Line density analysis failed: ") + e.what() + ", using simple scaling");
  }
  ScaleTemplatePlainly(source, sx, sy, &scaled);
  return scaled;
}

std::vector<PixelPoint> GenerateBasicSparseTemplateKeypoints(
    int64_t frame_width, int64_t frame_height, const SourceKeypoints& football_keypoints) {
  const double sx = static_cast<double>(frame_width) / kTemplateMaxX;
  const double sy = static_cast<double>(frame_height) / kTemplateMaxY;
  std::vector<PixelPoint> out;
  out.reserve(kNumPitchKeypoints);
  for (size_t i = 0; i < static_cast<size_t>(kNumPitchKeypoints); ++i) {
    const TemplatePoint& p = football_keypoints.At(i);
    out.emplace_back(ScaleCoordinate(p.x, sx), ScaleCoordinate(p.y, sy));
  }
  return out;
}

}  // namespace mivra

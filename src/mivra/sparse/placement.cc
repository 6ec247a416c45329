/*
 * Turns a band's start line and direction into four frame pixels. The template points are read
 * first, the switch then works out all four pixels in locals, and they are stored after that, so a
 * failed read or division leaves the list as it was. Slots are zero-based, one below the number of
 * the keypoint they hold.
 */
#include "mivra/sparse/placement.h"

#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// int(extent_minus_one / (x24 - x13) * share), with the host's division rules.
int64_t Keypoint18Offset(int64_t extent_minus_one, const TemplatePoint& kp14,
                         const TemplatePoint& kp25, double share) {
  const double divisor = kp25.x - kp14.x;
  // Tested before dividing because a double division by zero would give infinity or NaN here, not
  // an error.
  if (divisor == 0.0) {
    throw ZeroDivisionError(kp25.x_is_int && kp14.x_is_int ? "division by zero"
                                                            : "float division by zero");
  }
  // Dividing before multiplying fixes how the result rounds, so keep the order; 1279 / 518 * 157
  // is about 387.65 and is cut to 387.
  return TruncateToInt64(static_cast<double>(extent_minus_one) / divisor * share);
}

void Write(std::vector<PixelPoint>* scaled, size_t slot, PixelPoint value) {
  if (slot >= scaled->size()) throw IndexError("list assignment index out of range");
  (*scaled)[slot] = value;
}

}  // namespace

void PlaceSparseKeypoints(const DenseStack& stack, const SourceKeypoints& source,
                          int64_t frame_width, int64_t frame_height,
                          std::vector<PixelPoint>* scaled) {
  const int64_t s = stack.start;
  const int64_t w = frame_width;
  const int64_t h = frame_height;
  const TemplatePoint& t13 = source.At(13);
  const TemplatePoint& t17 = source.At(17);
  const TemplatePoint& t24 = source.At(24);
  // Keypoint 18's share of the span from keypoint 14 to 25, counted from the near end.
  const double from_14 = t17.x - t13.x;
  // Used where keypoint 25 sits at coordinate 0, and from_14 where keypoint 14 does, since the
  // offset is counted from 0.
  const double from_25 = t24.x - t17.x;
  PixelPoint kp14, kp18, kp25, kp26;
  switch (stack.direction) {
    case BandDirection::kBottomToTop:
      kp14 = {w - 1, s - 2};
      kp18 = {Keypoint18Offset(w - 1, t13, t24, from_25), kBandMargin};
      kp25 = {0, s};
      kp26 = {0, kBandMargin};
      break;
    case BandDirection::kTopToBottom:
      kp14 = {0, s + 2};
      kp18 = {Keypoint18Offset(w - 1, t13, t24, from_14), h - kBandMargin};
      kp25 = {w - 1, s};
      kp26 = {w - 1, h - kBandMargin};
      break;
    case BandDirection::kRightToLeft:
      kp14 = {s - 2, 0};
      kp18 = {kBandMargin, Keypoint18Offset(h - 1, t13, t24, from_14)};
      kp25 = {s, h - 1};
      kp26 = {kBandMargin, h - 1};
      break;
    case BandDirection::kLeftToRight:
      kp14 = {s + 2, h - 1};
      kp18 = {w - kBandMargin, Keypoint18Offset(h - 1, t13, t24, from_25)};
      kp25 = {s, 0};
      kp26 = {w - kBandMargin, 0};
      break;
  }
  Write(scaled, 13, kp14);
  Write(scaled, 24, kp25);
  Write(scaled, 17, kp18);
  Write(scaled, 25, kp26);
}

}  // namespace mivra

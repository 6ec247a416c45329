/*
 * Reduces a line mask to two prefix-sum profiles, one over rows and one over columns, scans each
 * for its densest band and chooses between the two winners. The byte mask and the packed bits have
 * their own profile builders; from there both entry points run the same search, which sees only
 * the profiles. Within an orientation both band directions compete for one shared best, so the
 * order of starts and directions decides ties and refusals.
 */
#include "mivra/sparse/band_search.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {

namespace {

// Rows [begin, end) of a host slice a[start:stop] over n items.
struct Span {
  int64_t begin;
  int64_t end;
  int64_t length() const { return end > begin ? end - begin : 0; }
};

Span HostSlice(int64_t start, int64_t stop, int64_t n) {
  auto clamp = [n](int64_t i) {
    // A negative index counts from the end once and is then clamped: with n = 720, -3 becomes 717
    // and -800 becomes 0.
    if (i < 0) i += n;
    return std::clamp<int64_t>(i, 0, n);
  };
  return {clamp(start), clamp(stop)};
}

// Line pixel counts along one orientation, as a prefix sum: counts of items [a, b) are
// prefix[b] - prefix[a].
struct LineProfile {
  std::vector<int64_t> prefix;  // n + 1 entries
  int64_t cross = 0;            // pixels per row (column)

  int64_t n() const { return static_cast<int64_t>(prefix.size()) - 1; }
  // The length test comes first because a reversed span would otherwise give a negative count.
  int64_t Count(Span s) const { return s.length() > 0 ? prefix[s.end] - prefix[s.begin] : 0; }
};

void FillProfile(const std::vector<int64_t>& counts, int64_t cross, LineProfile* out) {
  out->prefix.assign(counts.size() + 1, 0);
  // Counts {2, 0, 3} become {0, 2, 2, 5}; items [1, 3) then hold 5 - 2 = 3.
  for (size_t i = 0; i < counts.size(); ++i) out->prefix[i + 1] = out->prefix[i] + counts[i];
  out->cross = cross;
}

void BuildProfiles(const cv::Mat& lines, LineProfile* rows, LineProfile* cols) {
  const int h = lines.rows;
  const int w = lines.cols;
  std::vector<int64_t> row_count(h, 0);
  std::vector<int64_t> col_count(w, 0);
  for (int r = 0; r < h; ++r) {
    const uint8_t* p = lines.ptr<uint8_t>(r);
    int64_t in_row = 0;
    for (int c = 0; c < w; ++c) {
      // Any nonzero value counts as one, so masks of 0/1 and of 0/255 give the same profile.
      const int64_t on = p[c] > 0 ? 1 : 0;
      in_row += on;
      col_count[c] += on;
    }
    row_count[r] = in_row;
  }
  FillProfile(row_count, w, rows);
  FillProfile(col_count, h, cols);
}

// The eight bits of a byte spread to the eight bytes of a word (bit j to byte j): adding
// such words counts eight columns at once, one byte each.
constexpr uint64_t SpreadBits(unsigned byte) {
  uint64_t out = 0;
  // Widened before the shift, which reaches 56 bits. Byte 5 (bits 0 and 2) becomes 0x10001.
  for (int j = 0; j < 8; ++j) out |= static_cast<uint64_t>((byte >> j) & 1u) << (8 * j);
  return out;
}

struct SpreadTable {
  uint64_t entry[256];
  constexpr SpreadTable() : entry() {
    for (unsigned b = 0; b < 256; ++b) entry[b] = SpreadBits(b);
  }
};
constexpr SpreadTable kSpread;

// The same counts from bits: a row's count is the popcount of its words; a column's is
// summed in byte lanes (eight columns a word), emptied into the counts before a lane can
// pass 255.
void BuildProfiles(const BitImage& lines, cv::Size size, LineProfile* rows, LineProfile* cols) {
  // Intersecting with the mask leaves a box unchanged only when it lies inside. The row counts
  // below are indexed by box position without a further check.
  if (!lines.box.empty() && (lines.box & cv::Rect(0, 0, size.width, size.height)) != lines.box) {
    throw std::invalid_argument("the line bits' box lies outside the mask");
  }
  std::vector<int64_t> row_count(size.height, 0);
  std::vector<int64_t> col_count(size.width, 0);
  const int words = lines.box.height > 0 ? lines.words : 0;
  std::vector<uint64_t> lanes(static_cast<size_t>(words) * 8, 0);
  const auto empty_lanes = [&] {
    for (int k = 0; k < words; ++k) {
      for (int b = 0; b < 8; ++b) {
        uint64_t& lane = lanes[static_cast<size_t>(k) * 8 + b];
        // This skip is needed for more than speed: at width 1281 the last word's second lane
        // starts at column 1288, and the unsigned subtraction below would wrap. Bits past the
        // width must therefore be 0.
        if (lane == 0) continue;
        // A lane's last columns may lie past the mask's width (their bytes are 0).
        const size_t column = static_cast<size_t>(lines.first_word + k) * 64 + b * 8;
        const size_t n = std::min<size_t>(8, col_count.size() - column);
        for (size_t j = 0; j < n; ++j) col_count[column + j] += (lane >> (8 * j)) & 0xFF;
        lane = 0;
      }
    }
  };
  for (int r = 0; r < lines.box.height && words > 0; ++r) {
    const uint64_t* row = lines.row(r);
    int64_t in_row = 0;
    for (int k = 0; k < words; ++k) {
      const uint64_t word = row[k];
      if (word == 0) continue;
      in_row += __builtin_popcountll(word);
      uint64_t* lane = lanes.data() + static_cast<size_t>(k) * 8;
      for (int b = 0; b < 8; ++b) lane[b] += kSpread.entry[(word >> (8 * b)) & 0xFF];
    }
    row_count[lines.box.y + r] = in_row;
    // Each row adds at most 1 to a byte, so 255 rows (r = 0 to 254) just fit; one more could carry
    // into the neighbouring column.
    if (r % 255 == 254) empty_lanes();
  }
  // Collects the rows added since the last emptying inside the loop.
  empty_lanes();
  FillProfile(row_count, size.width, rows);
  FillProfile(col_count, size.height, cols);
}

// Per-orientation state: the best density so far and its stack.
struct Best {
  double density = 0.0;
  std::optional<DenseStack> stack;
};

enum class Outcome { kDropped, kRefused, kTaken };

// The candidate rule for a band whose position tests hold.
Outcome TryCandidate(const LineProfile& profile, Span band, Span side, int64_t start,
                     int64_t end, BandDirection direction, Best* best) {
  const int64_t band_pixels = band.length() * profile.cross;
  const double density =
      band_pixels > 0 ? static_cast<double>(profile.Count(band)) / static_cast<double>(band_pixels)
                      : 0.0;
  // Strictly greater, so on a tie the earlier band stays, and a band without line pixels never
  // beats the initial 0.0.
  if (!(density > best->density)) return Outcome::kDropped;
  const int64_t side_count = profile.Count(side);
  const int64_t total = side_count + band_pixels;
  // The band enters with its whole area, not its line pixels: 94 full rows on the side against a
  // 3-row band give 94 / 97 = 0.97, refused. The total cannot be 0 here, since a positive density
  // needs band pixels. A refusal leaves the best untouched.
  if (static_cast<double>(side_count) / static_cast<double>(total) > 0.9) return Outcome::kRefused;
  best->density = density;
  best->stack = DenseStack{density, FloorDiv(start + end, 2), start, end, direction};
  return Outcome::kTaken;
}

// With the standard template this is 140 - 5 = 135.
double PerspectiveDivisor(const SourceKeypoints& source) {
  const double kp_14_y = source.At(13).y;
  const double kp_18_y = source.At(17).y;
  return kp_18_y - kp_14_y;
}

// One orientation: `toward_far` is the direction whose band runs from the start towards
// larger indices ("bottom_to_top" / "right_to_left"), `toward_near` the other one.
std::optional<DenseStack> ScanOrientation(const LineProfile& profile, int64_t frame_extent,
                                          const SourceKeypoints& source,
                                          BandDirection toward_far, BandDirection toward_near) {
  const int64_t n = profile.n();
  const ScanParams p = MakeScanParams(n);
  // Taken from the frame size passed by the caller, while the scan limits come from the profile's
  // own length; the two may differ.
  const int64_t far_margin = frame_extent - kBandMargin;
  Best best;
  for (int64_t s = p.start_min; s <= p.start_max; s += p.step_size) {
    const double delta = PerspectiveDivisor(source);
    // At s = 202 and delta 135 the term is int(101 / 135 * 5) = 3, so the band is rows 202 to 204.
    // A negative delta puts the end before s, and the empty slice then has density 0.
    const int64_t end_far = s + PerspectiveTerm(s - kBandMargin, delta);
    // For a frame height of 720, s = 100 gives int(519 / 135 * 5) = 19, so the band is rows 81 to
    // 99; s itself belongs to the side.
    const int64_t end_near = s - PerspectiveTerm(far_margin - s, delta);

    if (end_far < p.start_max && end_far > p.threshold_upper && s - kBandMargin > 100) {
      const Outcome o = TryCandidate(profile, HostSlice(s, end_far, n), HostSlice(0, s, n), s,
                                     end_far, toward_far, &best);
      // Only a refusal skips the other direction of this start; a band that was merely not denser
      // still lets it be tried.
      if (o == Outcome::kRefused) continue;
    }
    if (end_near > p.start_min && end_near < p.threshold_lower && far_margin - s > 100) {
      TryCandidate(profile, HostSlice(end_near, s, n), HostSlice(s, n, n), s, end_near,
                   toward_near, &best);
    }
  }
  return best.stack;
}

}  // namespace

const char* BandDirectionName(BandDirection direction) {
  switch (direction) {
    case BandDirection::kBottomToTop:
      return "bottom_to_top";
    case BandDirection::kTopToBottom:
      return "top_to_bottom";
    case BandDirection::kRightToLeft:
      return "right_to_left";
    case BandDirection::kLeftToRight:
      return "left_to_right";
  }
  return "";
}

ScanParams MakeScanParams(int64_t extent) {
  const double n = static_cast<double>(extent);
  const int64_t band_size = std::max<int64_t>(1, TruncateToInt64(n * 0.05));
  ScanParams p;
  // The step is always 2 or 3: extent 239 gives band size 11 and 11 // 4 = 2, extent 240 gives 12
  // and 3.
  p.step_size = std::max<int64_t>(2, std::min<int64_t>(3, FloorDiv(band_size, 4)));
  p.start_min = TruncateToInt64(n * 0.11);
  p.threshold_upper = TruncateToInt64(n * 0.2);
  p.threshold_lower = TruncateToInt64(n * 0.8);
  p.start_max = TruncateToInt64(n * 0.89);
  return p;
}

int64_t PerspectiveTerm(int64_t distance, double delta) {
  // Tested explicitly because a C++ floating-point division by zero would yield infinity or NaN
  // instead of throwing.
  if (delta == 0.0) throw ZeroDivisionError("float division by zero");
  // Keep the order of divide, then multiply: another order can round differently, and near a whole
  // number the truncation would then shift the band by a row or column.
  return TruncateToInt64(static_cast<double>(distance) / delta * 5.0);
}

bool PreferHorizontal(double horizontal_density, double vertical_density) {
  return horizontal_density >= 0.8 * vertical_density;
}

namespace {

BandSearchResult SearchProfiles(const LineProfile& rows, const LineProfile& cols,
                                int64_t frame_width, int64_t frame_height,
                                const SourceKeypoints& source) {
  BandSearchResult result;
  // Rows are scanned first, so an error raised by the template surfaces from this scan.
  result.horizontal = ScanOrientation(rows, frame_height, source, BandDirection::kBottomToTop,
                                      BandDirection::kTopToBottom);
  result.vertical = ScanOrientation(cols, frame_width, source, BandDirection::kRightToLeft,
                                    BandDirection::kLeftToRight);
  if (result.horizontal && result.vertical) {
    result.use_horizontal = PreferHorizontal(result.horizontal->density, result.vertical->density);
  } else {
    // With a single stack this selects the orientation that has it. With none it is false and
    // chosen() would dereference an empty vertical, so callers must test found() first.
    result.use_horizontal = result.horizontal.has_value();
  }
  return result;
}

}  // namespace

BandSearchResult SearchDenseBands(const cv::Mat& predicted_lines, int64_t frame_width,
                                  int64_t frame_height, const SourceKeypoints& source) {
  if (predicted_lines.dims != 2 || predicted_lines.channels() != 1) {
    throw ValueError("too many values to unpack (expected 2)");
  }
  cv::Mat lines = predicted_lines;
  // The output type differs from the input's, so OpenCV allocates a new buffer and the caller's
  // mask stays unchanged.
  if (lines.depth() != CV_8U) cv::compare(predicted_lines, 0, lines, cv::CMP_GT);
  LineProfile rows, cols;
  BuildProfiles(lines, &rows, &cols);
  return SearchProfiles(rows, cols, frame_width, frame_height, source);
}

BandSearchResult SearchDenseBands(const BitImage& lines, cv::Size mask_size, int64_t frame_width,
                                  int64_t frame_height, const SourceKeypoints& source) {
  LineProfile rows, cols;
  BuildProfiles(lines, mask_size, &rows, &cols);
  return SearchProfiles(rows, cols, frame_width, frame_height, source);
}

}  // namespace mivra

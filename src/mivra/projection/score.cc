#include "mivra/projection/score.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>

#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mivra/projection/masks.h"
#include "mivra/imaging/regions.h"
#include "mivra/imaging/scratch.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {

const BlacklistGroups& DefaultBlacklists() {
  // Never destroyed: a loop's thread may still read it while the process exits.
  static const auto& groups = *new BlacklistGroups{
      {23, 24, 27, 28}, {7, 8, 3, 4},     {2, 10, 1, 14},   {18, 26, 14, 25}, {5, 13, 6, 17},
      {21, 29, 17, 30}, {10, 11, 2, 3},   {10, 11, 2, 7},   {12, 13, 4, 5},   {12, 13, 5, 8},
      {18, 19, 26, 27}, {18, 19, 26, 23}, {20, 21, 24, 29}, {20, 21, 28, 29}, {8, 4, 5, 13},
      {3, 7, 2, 10},    {23, 27, 18, 26}, {24, 28, 21, 29},
  };
  return groups;
}

unsigned NearEdges(double x, double y, double width, double height, double t) {
  return NearEdgesOf(x, y, width, height, t);
}

bool ShareABorder(unsigned edges_a, unsigned edges_b) {
  return edges_a != 0 && edges_b != 0 && (edges_a & edges_b) != 0;
}

bool BothPointsSameDirection(const Keypoint& a, const Keypoint& b, double width, double height,
                             double t) {
  return ShareABorder(NearEdges(a.x, a.y, width, height, t),
                      NearEdges(b.x, b.y, width, height, t));
}

Keypoints CleanKeypoints(const Keypoints& frame_keypoints, int width, int height) {
  Keypoints cleaned;
  cleaned.reserve(frame_keypoints.size());
  for (const Keypoint& p : frame_keypoints) {
    const bool outside = p.x < 0 || p.y < 0 || p.x >= width || p.y >= height;
    cleaned.push_back(!IsMissingKeypoint(p) && outside ? Keypoint(0, 0) : p);
  }
  return cleaned;
}

std::vector<int> PresentNumbers(const Keypoints& keypoints) {
  std::vector<int> numbers;
  for (size_t i = 0; i < keypoints.size(); ++i) {
    if (keypoints[i].x != 0 || keypoints[i].y != 0) numbers.push_back(static_cast<int>(i) + 1);
  }
  return numbers;
}

std::string FormatNumberList(const std::vector<int>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

namespace {

// List indexing as the host does it: negative indices count from the end.
const Keypoint& At(const Keypoints& list, long long index) {
  const long long n = static_cast<long long>(list.size());
  if (index < -n || index >= n) throw IndexError("list index out of range");
  if (index < 0) index += n;
  return list[static_cast<size_t>(index)];
}

// The list slot of a group member (its number minus 1), without overflow.
long long MemberSlot(const BlacklistGroup& group, size_t i) {
  if (i >= group.size() || group[i] == std::numeric_limits<long long>::min()) {
    throw IndexError("list index out of range");
  }
  return group[i] - 1;
}

}  // namespace

bool IsBlacklisted(const Keypoints& cleaned, int width, int height,
                   const BlacklistGroups& blacklists) {
  const std::vector<int> present = PresentNumbers(cleaned);
  for (const BlacklistGroup& group : blacklists) {
    const bool is_included = std::all_of(present.begin(), present.end(), [&group](int number) {
      return std::find(group.begin(), group.end(), number) != group.end();
    });
    if (!is_included) continue;
    const Keypoint& a = At(cleaned, MemberSlot(group, 0));
    const Keypoint& b = At(cleaned, MemberSlot(group, 1));
    if (BothPointsSameDirection(a, b, width, height, 100)) return true;
  }
  return false;
}

long long CountOverlap(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != CV_8UC1 || b.type() != CV_8UC1 || a.dims != 2 || b.dims != 2 ||
      a.size() != b.size()) {
    cv::Mat both;
    cv::bitwise_and(a, b, both);
    return cv::countNonZero(both);
  }
  long long count = 0;
  for (int y = 0; y < a.rows; ++y) {
    const uchar* pa = a.ptr<uchar>(y);
    const uchar* pb = b.ptr<uchar>(y);
    int x = 0;
#if defined(__SSE2__)
    // Per 16 pixels: 1 where both are non-zero, summed by psadbw.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i sums = _mm_setzero_si128();
    for (; x + 16 <= a.cols; x += 16) {
      const __m128i both = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + x)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + x)));
      const __m128i nonzero = _mm_andnot_si128(_mm_cmpeq_epi8(both, zero), one);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(nonzero, zero));
    }
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
#endif
    for (; x < a.cols; ++x) count += (pa[x] & pb[x]) != 0;
  }
  return count;
}

namespace {

// Steps 8 to 11 from the counts of the two 0/1 masks and their overlap, and the size of the
// expected lines' box (whose rule needs only the expected lines to be non-empty first).
KeypointScore ScoreLineCounts(long long n_overlap, long long n_expected, long long n_predicted,
                              const std::function<cv::Size()>& expected_box_size,
                              int frame_height, int frame_width) {
  if (n_expected == 0) {
    // The box of no pixel is the reduction of an empty array.
    throw ValueError("zero-size array to reduction operation minimum which has no identity");
  }
  const cv::Size box = expected_box_size();
  const long long bbox_area =
      static_cast<long long>(box.width - 1) * static_cast<long long>(box.height - 1);
  const long long frame_area = static_cast<long long>(frame_height) * frame_width;
  if (frame_area == 0) throw ZeroDivisionError("division by zero");
  if (static_cast<double>(bbox_area) / static_cast<double>(frame_area) < 0.2) {
    return KeypointScore{Score::Float(0.0), ScoreOutcome::kSmallCoverage,
                         "bbox_area / frame_area < 0.2"};
  }

  const long long pixels_rest = n_predicted - n_overlap;
  const long long total_pixels = n_expected + n_predicted - n_overlap;
  if (static_cast<double>(pixels_rest) / static_cast<double>(total_pixels) > 0.9) {
    return KeypointScore{Score::Float(0.0), ScoreOutcome::kNoise, "threshold exceeded"};
  }

  const double score =
      static_cast<double>(n_overlap) / (static_cast<double>(n_expected) + 1e-8);
  return KeypointScore{Score::Float(score), ScoreOutcome::kAccepted, ""};
}

}  // namespace

KeypointScore ScoreLineMasks(const cv::Mat& lines_expected, const cv::Mat& lines_predicted,
                             int frame_height, int frame_width) {
  // With 0/1 masks every sum of the rule is a count: the overlap, the expected lines, and
  // from these the stray detected lines and the union.
  const long long n_overlap = CountOverlap(lines_expected, lines_predicted);
  const long long n_expected = cv::countNonZero(lines_expected);
  const long long n_predicted = cv::countNonZero(lines_predicted);
  return ScoreLineCounts(n_overlap, n_expected, n_predicted,
                         [&] { return NonZeroBox(lines_expected).size(); }, frame_height,
                         frame_width);
}

std::optional<KeypointScore> BlacklistRejection(const Keypoints& cleaned, int width, int height,
                                                const BlacklistGroups& blacklists) {
  if (!IsBlacklisted(cleaned, width, height, blacklists)) return std::nullopt;
  return KeypointScore{Score::IntegerZero(), ScoreOutcome::kBlacklisted,
                       "Suspect keypoints!: " + FormatNumberList(PresentNumbers(cleaned))};
}

KeypointScore FailedScore(bool invalid, const std::string& text) {
  if (invalid) {
    return KeypointScore{Score::Float(0.0), ScoreOutcome::kInvalid,
                         "InvalidMask or ValueError in keypoint evaluation: " + text};
  }
  return KeypointScore{Score::Float(0.0), ScoreOutcome::kUnexpected,
                       "Unexpected error in keypoint evaluation: " + text};
}

namespace {

int PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The template's side of a keypoint set on a frame: the grey template projected through the
// keypoints into this thread's scratch buffers, its two masks after the rules, and what the
// rules found of them.
struct ExpectedLines {
  TemplateMasks masks;
  cv::Rect ground_box;
  cv::Rect lines_box;
  long long lines_count = 0;
};

// The masks of a warped grey template after the rules.
ExpectedLines ExpectedLinesOfGrey(const cv::Mat& warped_grey, const cv::Size& size) {
  ExpectedLines expected;
  expected.masks = TemplateMasks{ThreadScratch(ScratchSlot::kGroundMask, size, CV_8UC1),
                                 ThreadScratch(ScratchSlot::kLineMask, size, CV_8UC1)};
  MasksFromGrey(warped_grey, &expected.masks);
  ValidateTemplateMasks(expected.masks, &expected.ground_box, &expected.lines_box,
                        &expected.lines_count);
  return expected;
}

// The projection as ProjectImageUsingKeypoints does it, kept grey (the masks need nothing
// else of the warped template), in this thread's scratch buffer.
cv::Mat ProjectGreyIntoScratch(const Keypoints& template_keypoints,
                               const Keypoints& frame_keypoints,
                               const TemplateImage& template_image, cv::Size size) {
  cv::Mat warped_grey = ThreadScratch(ScratchSlot::kWarpedTemplate, size, CV_8UC1);
  ProjectTemplateGrey(template_keypoints, frame_keypoints, template_image, size.width,
                      size.height, &warped_grey);
  return warped_grey;
}

ExpectedLines ProjectExpectedLines(const Keypoints& template_keypoints,
                                   const Keypoints& frame_keypoints,
                                   const TemplateImage& template_image,
                                   const FrameEdges& frame_edges) {
  const cv::Size size(frame_edges.width(), frame_edges.height());
  return ExpectedLinesOfGrey(
      ProjectGreyIntoScratch(template_keypoints, frame_keypoints, template_image, size), size);
}

}  // namespace

long long CountLineBits(const BitImage& bits) {
  long long count = 0;
  for (const uint64_t w : bits.bits) {
    if (w != 0) count += PopCount(w);
  }
  return count;
}

long long CountOverlapBits(const cv::Mat& lines, const cv::Rect& lines_box,
                           const BitImage& predicted, const cv::Rect& common) {
  const int w0 = common.x >> 6, w1 = (common.x + common.width - 1) >> 6;
  long long count = 0;
  for (int y = common.y; y < common.y + common.height; ++y) {
    const uint64_t* p = predicted.row(y - predicted.box.y) - predicted.first_word;
    const uchar* l = lines.ptr<uchar>(y - lines_box.y);
    for (int j = w0; j <= w1; ++j) {
      if (p[j] == 0) continue;
      const int lo = std::max(j * 64, common.x), hi = std::min(j * 64 + 64, common.x + common.width);
      uint64_t odd = 0;
      PackRowBits(l + (lo - lines_box.x), lo, hi, nullptr, &odd);
      count += PopCount(odd & p[j]);
    }
  }
  return count;
}

long long CountOverlapBits(const BitImage& lines, const BitImage& predicted,
                           const cv::Rect& common) {
  const int w0 = common.x >> 6, w1 = (common.x + common.width - 1) >> 6;
  long long count = 0;
  for (int y = common.y; y < common.y + common.height; ++y) {
    const uint64_t* p = predicted.row(y - predicted.box.y) - predicted.first_word;
    const uint64_t* l = lines.row(y - lines.box.y) - lines.first_word;
    for (int j = w0; j <= w1; ++j) {
      const uint64_t both = p[j] & l[j];
      if (both != 0) count += PopCount(both);
    }
  }
  return count;
}

namespace {

// The score of a keypoint set whose template projection is `warped_grey` (CV_8UC1, the frame's
// size): the masks' rules, the detected lines and the counts as from the masks of
// MasksFromGrey, with the masks held as bits (an eighth of the bytes, no threshold pass and no
// second reading of the masks).
KeypointScore ScoreWarpedGrey(const cv::Mat& warped_grey, const FrameEdges& frame_edges) {
  const int height = warped_grey.rows, width = warped_grey.cols;
  struct GroundBits {};
  struct LinesBits {};
  BitImage& ground = ThreadScratchValue<BitImage, GroundBits>();
  BitImage& lines = ThreadScratchValue<BitImage, LinesBits>();
  GreyAboveBits(warped_grey, kGroundLevel, kLineLevel, &ground, &lines);
  const size_t words = static_cast<size_t>(ground.words);
  const double elements = static_cast<double>(height) * static_cast<double>(width);
  struct LineRuns {};
  MaskRuns& runs = ThreadScratchValue<MaskRuns, LineRuns>();
  ScanBitRuns(ground.bits.data(), words, height, width, &runs);
  ValidateGroundRuns(runs, elements);
  const cv::Rect ground_box = runs.box;
  ScanBitRuns(lines.bits.data(), words, height, width, &runs);
  ValidateLineRuns(runs, elements);
  const cv::Rect lines_box = runs.box;
  const long long lines_count = runs.count;
  // Every line pixel lies in the ground's box, inside the predicted lines' box.
  const cv::Rect box = PredictedLinesBox(frame_edges, ground_box);
  struct PredictedOfGroundBits {};
  BitImage& predicted = ThreadScratchValue<BitImage, PredictedOfGroundBits>();
  PredictedLineBitsInBox(frame_edges, ground, box, &predicted);
  const cv::Rect common = lines_box & predicted.box;
  const long long n_overlap =
      !common.empty() && predicted.words > 0 ? CountOverlapBits(lines, predicted, common) : 0;
  return ScoreLineCounts(n_overlap, lines_count, CountLineBits(predicted),
                         [&] { return lines_box.size(); }, height, width);
}

}  // namespace

ProjectedLines ProjectLinesOntoFrame(const Keypoints& template_keypoints,
                                     const Keypoints& frame_keypoints,
                                     const TemplateImage& template_image,
                                     const FrameEdges& frame_edges) {
  const ExpectedLines expected =
      ProjectExpectedLines(template_keypoints, frame_keypoints, template_image, frame_edges);
  // Every expected and predicted line pixel lies in the box; the line box of the rules is
  // that of the whole frame.
  ProjectedLines lines;
  lines.lines_box = expected.lines_box;
  lines.box = PredictedLinesBox(frame_edges, expected.ground_box);
  // As bits: the walk over them needs no mask of bytes, and no new one per call.
  struct PredictedInLinesBox {};
  BitImage& predicted = ThreadScratchValue<BitImage, PredictedInLinesBox>();
  PredictedLineBitsInBox(frame_edges, expected.masks.ground, lines.box, &predicted);
  lines.predicted = &predicted;
  lines.expected = expected.masks.lines(lines.box);
  return lines;
}

KeypointScore ScoreKeypointsForFrame(const Keypoints& template_keypoints,
                                     const Keypoints& frame_keypoints,
                                     const TemplateImage& template_image,
                                     const FrameEdges& frame_edges,
                                     const BlacklistGroups& blacklists) {
  try {
    const int height = frame_edges.height();
    const int width = frame_edges.width();
    const Keypoints cleaned = CleanKeypoints(frame_keypoints, width, height);
    if (auto rejected = BlacklistRejection(cleaned, width, height, blacklists)) return *rejected;
    const cv::Size size(width, height);
    const cv::Mat warped_grey =
        ProjectGreyIntoScratch(template_keypoints, cleaned, template_image, size);
    if (warped_grey.type() == CV_8UC1) return ScoreWarpedGrey(warped_grey, frame_edges);
    // A template of another depth: its masks as bytes.
    const ExpectedLines expected = ExpectedLinesOfGrey(warped_grey, size);
    // The detected lines as bits, counted without a mask of bytes: every line pixel lies in
    // the ground's box, inside the predicted lines' box, and the rules counted the lines.
    const cv::Rect box = PredictedLinesBox(frame_edges, expected.ground_box);
    struct PredictedInGroundBox {};
    BitImage& predicted = ThreadScratchValue<BitImage, PredictedInGroundBox>();
    PredictedLineBitsInBox(frame_edges, expected.masks.ground, box, &predicted);
    const cv::Mat& lines = expected.masks.lines;
    const cv::Rect& lines_box = expected.lines_box;
    const cv::Rect common = lines_box & predicted.box;
    long long n_overlap = 0;
    if (lines.type() != CV_8UC1) {
      // Masks of a template of another depth take the plain count.
      n_overlap = CountOverlap(lines(box), predicted.ToMask());
    } else if (!common.empty() && predicted.words > 0) {
      n_overlap = CountOverlapBits(lines(lines_box), lines_box, predicted, common);
    }
    return ScoreLineCounts(n_overlap, expected.lines_count, CountLineBits(predicted),
                           [&] { return lines_box.size(); }, height, width);
  } catch (const InvalidMask& e) {
    return FailedScore(true, e.what());
  } catch (const ValueError& e) {
    return FailedScore(true, e.what());
  } catch (const std::bad_alloc&) {
    // The host's MemoryError carries no text.
    return FailedScore(false, "");
  } catch (const std::exception& e) {
    return FailedScore(false, e.what());
  }
}

void ReportScore(const KeypointScore& result) {
  if (result.outcome == ScoreOutcome::kAccepted) return;
  if (result.outcome == ScoreOutcome::kNoise) Log(LogLevel::kInfo, "threshold exceeded");
  PrintLine(result.line);
}

Score EvaluateKeypointsForFrame(const Keypoints& template_keypoints,
                                const Keypoints& frame_keypoints,
                                const TemplateImage& template_image,
                                const FrameEdges& frame_edges, const BlacklistGroups& blacklists) {
  const KeypointScore result = ScoreKeypointsForFrame(template_keypoints, frame_keypoints,
                                                      template_image, frame_edges, blacklists);
  ReportScore(result);
  return result.score;
}

}  // namespace mivra

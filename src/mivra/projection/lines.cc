#include "mivra/projection/lines.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/imaging/edge_filters.h"
#include "mivra/imaging/scratch.h"
#include "mivra/util/errors.h"

namespace mivra {

namespace {

// Kernel sides and iteration counts go to OpenCV as int; a value beyond int is refused
// rather than wrapped.
int ToInt(long long v) {
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    throw OverflowError("integer won't fit into a C int");
  }
  return static_cast<int>(v);
}

// The steps' images live in this thread's scratch buffers (whole buffers: the filters read
// past a view's edges); only the edge map is new.
cv::Mat EdgesOfGrey(const cv::Mat& grey_in, const LineDetectionParams& p) {
  cv::Mat img = grey_in;
  if (p.use_tophat) {
    cv::Mat tophat = ThreadScratchImage(ScratchSlot::kTopHat, img.size(), img.type());
    RectTopHat(img, 31, &tophat);
    img = tophat;
  }
  // Floored remainder: -3 % 2 is 1 for the rule, so a negative odd size reaches the blur
  // (which refuses it).
  const long long k = p.blur_ksize;
  if (k != 0 && ((k % 2) + 2) % 2 == 1) {
    cv::Mat blurred = ThreadScratchImage(ScratchSlot::kBlurred, img.size(), img.type());
    cv::GaussianBlur(img, blurred, cv::Size(ToInt(k), ToInt(k)), 0);
    img = blurred;
  }
  cv::Mat edges;
  CannyEdges(img, p.canny_low, p.canny_high, &edges);
  return edges;
}

}  // namespace

struct FrameEdges::State {
  cv::Mat frame;  // BGR frame
  std::exception_ptr error;
  cv::Size size;
  LineDetectionParams params;
  std::mutex mutex;
  bool done = false;
  cv::Mat edges;
  bool bits_done = false;
  std::vector<uint64_t> edge_bits;
  // Made with edge_bits: the edges dilated over the whole frame, when the bit path takes
  // the parameters.
  bool dilated_ok = false;
  BitImage dilated;
};

FrameEdges FrameEdges::FromFrame(const cv::Mat& frame, const LineDetectionParams& params) {
  return FromFrame(frame, frame.size(), params);
}

FrameEdges FrameEdges::FromFrame(const cv::Mat& frame, cv::Size frame_size,
                                 const LineDetectionParams& params) {
  FrameEdges e;
  e.state_ = std::make_shared<State>();
  e.state_->frame = frame;
  e.state_->size = frame_size;
  e.state_->params = params;
  return e;
}

FrameEdges FrameEdges::FromError(cv::Size size, std::exception_ptr error,
                                 const LineDetectionParams& params) {
  FrameEdges e;
  e.state_ = std::make_shared<State>();
  e.state_->error = std::move(error);
  e.state_->size = size;
  e.state_->params = params;
  return e;
}

int FrameEdges::height() const { return state_->size.height; }
int FrameEdges::width() const { return state_->size.width; }
const LineDetectionParams& FrameEdges::params() const { return state_->params; }

const cv::Mat& FrameEdges::Edges() const {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // A failing computation leaves `done` unset, so every later call reports the same error.
  if (!s.done) {
    if (s.error) std::rethrow_exception(s.error);
    // (A frame of more than two dimensions has no 2-D size: cvtColor refuses it.)
    cv::Mat grey;
    if (s.frame.dims == 2) grey = ThreadScratchImage(ScratchSlot::kFrameGrey, s.frame.size(), CV_8UC1);
    cv::cvtColor(s.frame, grey, cv::COLOR_BGR2GRAY);
    s.edges = EdgesOfGrey(grey, s.params);
    s.done = true;
  }
  return s.edges;
}

namespace {

using Word = uint64_t;

// Cut, dilation and 0/1 of edge pixels against a ground mask of the same size. Dilation
// treats pixels past the border as absent, so a box that holds every ground pixel and the
// dilation's reach around them gives the same pixels as the whole frame.
// A k x k rectangle applied n times reaches n * (k / 2) pixels up and left and
// n * (k - 1 - k / 2) down and right (OpenCV runs it as one rectangle of
// k + (n - 1) * (k - 1) with its anchor scaled by n). Once both reaches span the image every
// output pixel is the maximum of the whole image, whatever the kernel: a kernel larger than
// that is replaced by the smallest one that spans it, in one pass. Same pixels, without the
// k x k (and the combined kernel's) allocation, which for a huge k no machine has.
void SpanningDilationKernel(long long* k, long long* n, cv::Size image) {
  if (*k <= 1 || *n < 1) return;
  const long long extent = std::max(image.width, image.height);
  const long long short_reach = *k - 1 - *k / 2;
  // short_reach * n >= extent - 1, tested without overflow.
  if (short_reach < 1 || short_reach < (extent - 1 + *n - 1) / *n) return;
  *k = 2 * std::max<long long>(extent - 1, 1) + 1;
  *n = 1;
}

cv::Mat CutAndDilate(const cv::Mat& edges, const cv::Mat& ground_mask, const LineDetectionParams& p) {
  cv::Mat on_ground;
  cv::bitwise_and(edges, edges, on_ground, ground_mask);
  if (p.dilate_kernel_size > 1) {
    // Values beyond int are refused as before, whatever the kernel becomes.
    long long kernel_size = ToInt(p.dilate_kernel_size);
    long long iterations = ToInt(p.dilate_iterations);
    SpanningDilationKernel(&kernel_size, &iterations, on_ground.size());
    const int k = static_cast<int>(kernel_size);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k));
    cv::Mat dilated;
    cv::dilate(on_ground, dilated, kernel, cv::Point(-1, -1), static_cast<int>(iterations));
    on_ground = dilated;
  }
  cv::Mat out;
  cv::threshold(on_ground, out, 0, 1, cv::THRESH_BINARY);
  return out;
}

// The widest combined dilation window the bit path takes (the default 3 x 3 applied three
// times is 7); wider ones go through OpenCV.
constexpr long long kMaxBitWindow = 15;

// The reaches of the dilation of `p` for the bit path: a pixel's window is rows and columns
// [-a, +b] around it. False when the bit path does not take `p`. Throws for values beyond
// int, as the plain dilation does.
bool BitReaches(const LineDetectionParams& p, int* a, int* b) {
  if (p.dilate_kernel_size <= 1) {
    *a = *b = 0;
    return true;
  }
  const long long k = ToInt(p.dilate_kernel_size);
  const long long n = ToInt(p.dilate_iterations);
  // OpenCV runs n passes of a k x k rectangle as one rectangle of k + (n - 1) * (k - 1)
  // whose anchor, k / 2, is scaled by n.
  if (n < 1 || k > kMaxBitWindow || n > kMaxBitWindow) return false;
  const long long window = k + (n - 1) * (k - 1);
  if (window > kMaxBitWindow) return false;
  *a = static_cast<int>((k / 2) * n);
  *b = static_cast<int>(window - 1) - *a;
  return true;
}

// Whether the bit path takes the cut of `box`, and its reaches: an 8-bit edge map, an 8-bit
// ground mask of its size, a non-empty box inside them. Anything else goes the plain way,
// with its errors.
bool TakesBitPath(const FrameEdges& frame_edges, const cv::Mat& edges, const cv::Mat& ground_mask,
                  const cv::Rect& box, int* a, int* b) {
  if (edges.type() != CV_8UC1 || edges.dims != 2 || ground_mask.type() != CV_8UC1 ||
      ground_mask.dims != 2 || ground_mask.size() != edges.size() || box.empty() ||
      (box & cv::Rect(0, 0, edges.cols, edges.rows)) != box) {
    return false;
  }
  return BitReaches(frame_edges.params(), a, b);
}

// Words [j0, j1) of a row of words dilated along itself: bit c of `out` is the OR of bits
// c - a .. c + b of `cut`, which has a 0 word on either side (words j0 - 1 and j1 are read).
// Reaches given as template arguments (>= 0) are unrolled; -1 takes the run-time ones.
template <int kA, int kB>
void DilateRow(const Word* cut, int j0, int j1, int a, int b, Word* out) {
  if (kA >= 0) a = kA;
  if (kB >= 0) b = kB;
  for (int j = j0; j < j1; ++j) {
    // Edges are sparse: most words and their neighbours hold none.
    if ((cut[j - 1] | cut[j] | cut[j + 1]) == 0) {
      out[j] = 0;
      continue;
    }
    Word v = cut[j];
    for (int d = 1; d <= b; ++d) v |= (cut[j] >> d) | (cut[j + 1] << (64 - d));
    for (int d = 1; d <= a; ++d) v |= (cut[j] << d) | (cut[j - 1] >> (64 - d));
    out[j] = v;
  }
}

// The ground words of a 0/1 byte mask, packed where asked.
struct ByteGroundWords {
  const cv::Mat& mask;
  Word operator()(int y, int, int lo, int hi) const {
    const uchar* ground = mask.ptr<uchar>(y);  // from column 0
    Word word = 0;
    PackRowBits(ground + lo, lo, hi, &word, nullptr);
    return word;
  }
};

// The bits of columns [lo, hi) in word j (they lie in it).
Word ColumnsOfWord(int j, int lo, int hi) {
  const Word high = hi - j * 64 == 64 ? ~Word{0} : (Word{1} << (hi - j * 64)) - 1;
  return high & (~Word{0} << (lo - j * 64));
}

// The ground words of a mask held as bits over the whole frame.
struct BitGroundWords {
  const BitImage& bits;
  Word operator()(int y, int j, int lo, int hi) const {
    const Word word = bits.row(y)[j];
    return hi - lo == 64 ? word : word & ColumnsOfWord(j, lo, hi);
  }
};

// Every pixel of the frame as ground.
struct AllGroundWords {
  Word operator()(int, int j, int lo, int hi) const { return ColumnsOfWord(j, lo, hi); }
};

// Where a cut may take its words from the edges dilated over the whole frame: where a
// pixel's window lies in the ground (and in the box), the cut's dilation is the frame's.
struct WholeFrameDilation {
  const BitImage* dilated;  // FrameEdges::DilatedEdgeBits()
  const BitImage* ground;   // the ground as bits of the whole frame
};

// The ground of a row of bits as one run [*s, *e]; *s > *e when the row holds none, or more
// than one run.
void GroundSpan(const Word* row, int words, int* s, int* e) {
  *s = 1;
  *e = 0;
  int first = 0;
  while (first < words && row[first] == 0) ++first;
  if (first == words) return;
  int last = words - 1;
  while (row[last] == 0) --last;
  const int lo = __builtin_ctzll(row[first]), hi = 63 - __builtin_clzll(row[last]);
  const Word from_lo = ~Word{0} << lo;
  const Word to_hi = hi == 63 ? ~Word{0} : (Word{1} << (hi + 1)) - 1;
  if (first == last) {
    if (row[first] != (from_lo & to_hi)) return;
  } else {
    if (row[first] != from_lo || row[last] != to_hi) return;
    for (int j = first + 1; j < last; ++j) {
      if (row[j] != ~Word{0}) return;
    }
  }
  *s = first * 64 + lo;
  *e = last * 64 + hi;
}

// The words of each output row of a cut in `box` that it takes from the whole frame's
// dilation: [(*in_lo)[r], (*in_hi)[r]) of row r (relative to word `first`), those whose
// pixels' windows, cut to the frame, lie in the box and in every window row's ground run (a
// row whose ground is not one run has none). [n, n) for none; none at all without `whole`.
void WholeFrameWords(const WholeFrameDilation* whole, int frame_cols, int frame_rows,
                     const cv::Rect& box, int a, int b, std::vector<int>* in_lo,
                     std::vector<int>* in_hi) {
  const int first = box.x >> 6, last = (box.x + box.width - 1) >> 6, n = last - first + 1;
  const int rows = box.height;
  in_lo->assign(static_cast<size_t>(rows), n);
  in_hi->assign(static_cast<size_t>(rows), n);
  if (whole == nullptr) return;
  // Each box row's ground as one run, if it is one.
  struct SpanStarts {};
  struct SpanEnds {};
  std::vector<int>& span_s = ThreadScratchValue<std::vector<int>, SpanStarts>();
  std::vector<int>& span_e = ThreadScratchValue<std::vector<int>, SpanEnds>();
  span_s.resize(static_cast<size_t>(rows));
  span_e.resize(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    GroundSpan(whole->ground->row(box.y + r), whole->ground->words, &span_s[r], &span_e[r]);
  }
  for (int r = 0; r < rows; ++r) {
    const int y = box.y + r;
    const int top = std::max(0, y - a), bottom = std::min(frame_rows - 1, y + b);
    if (top < box.y || bottom > box.y + rows - 1) continue;
    int s_max = box.x, e_min = box.x + box.width - 1;
    for (int k = top - box.y; k <= bottom - box.y; ++k) {
      s_max = std::max(s_max, span_s[k]);
      e_min = std::min(e_min, span_e[k]);
    }
    if (s_max > e_min) continue;
    // Word j's windows cover columns [64 j - a, 64 j + 63 + b], cut to the frame.
    const int j_lo = s_max <= 0 ? first : std::max(first, (s_max + a + 63) / 64);
    const int j_hi = e_min >= frame_cols - 1 ? last
                     : e_min - 63 - b < 0    ? first - 1
                                             : std::min(last, (e_min - 63 - b) / 64);
    if (j_lo <= j_hi) {
      (*in_lo)[r] = j_lo - first;
      (*in_hi)[r] = j_hi - first + 1;
    }
  }
}

// The rows of a cut's box dilated along themselves, waiting for the OR down the columns: the
// last a + b + 1 of them, n words each, and which of them hold a bit.
struct DilationRing {
  Word* words;
  int n;
  int window;
  bool any[kMaxBitWindow];  // a window is at most kMaxBitWindow rows

  Word* row(int r) const {
    return words + static_cast<size_t>(r % window) * static_cast<size_t>(n);
  }
};

// Box row `ready` (frame row box.y + ready) cut by the ground and dilated along itself into
// the ring, over the words that some of its output rows take from the ring: [0, need_lo) and
// [need_hi, n), or all of them. `cut` has a 0 word on either side; `edges` is the frame row's
// edge words from word `first` on.
template <typename GroundWord>
void CutRowIntoRing(const Word* edges, GroundWord& ground_word, const cv::Rect& box, int ready,
                    int a, int b, const std::vector<int>& in_lo, const std::vector<int>& in_hi,
                    Word* cut, DilationRing* ring) {
  const int first = box.x >> 6, n = ring->n, rows = box.height, y = box.y + ready;
  int need_lo = 0, need_hi = n;
  for (int q = std::max(0, ready - b); q <= std::min(rows - 1, ready + a); ++q) {
    need_lo = std::max(need_lo, in_lo[q]);
    need_hi = std::min(need_hi, in_hi[q]);
  }
  if (need_lo >= need_hi) need_lo = need_hi = n;
  const int ranges[2][2] = {{0, need_lo}, {need_hi, n}};
  Word any = 0;
  for (const auto& range : ranges) {
    if (range[0] >= range[1]) continue;
    // The dilation of words [j0, j1) reads the cut's words j0 - 1 and j1 too.
    for (int j = std::max(0, range[0] - 1); j < std::min(n, range[1] + 1); ++j) {
      // The ground is read only where the word has edges.
      Word word = 0;
      if (edges[j] != 0) {
        const int base = (first + j) * 64;
        const int lo = std::max(base, box.x), hi = std::min(base + 64, box.x + box.width);
        word = ground_word(y, first + j, lo, hi) & edges[j];
      }
      cut[j] = word;
      any |= word;
    }
  }
  Word* h = ring->row(ready);
  ring->any[ready % ring->window] = any != 0;
  if (any == 0) return;
  for (const auto& range : ranges) {
    if (range[0] >= range[1]) continue;
    if (a == 3 && b == 3) {
      DilateRow<3, 3>(cut, range[0], range[1], a, b, h);  // the default 3 x 3, three times
    } else {
      DilateRow<-1, -1>(cut, range[0], range[1], a, b, h);
    }
  }
}

// Output row r of the cut (`o`, n words): the OR of its window's ring rows [lo, hi], the
// whole frame's dilation over [in_lo, in_hi), cut to the box's columns (the dilation along the
// rows spilled past them).
void WriteOutputRow(const DilationRing& ring, int lo, int hi, int in_lo, int in_hi,
                    const Word* dilated, Word first_mask, Word last_mask, Word* o) {
  const int n = ring.n;
  const auto from_ring = [&](int j0, int j1) {
    if (j0 >= j1) return;
    bool written = false;
    for (int k = lo; k <= hi; ++k) {
      if (!ring.any[k % ring.window]) continue;  // a row without bits adds none
      const Word* next = ring.row(k);
      if (!written) {
        std::copy(next + j0, next + j1, o + j0);
        written = true;
      } else {
        for (int j = j0; j < j1; ++j) o[j] |= next[j];
      }
    }
    if (!written) std::fill(o + j0, o + j1, Word{0});
  };
  from_ring(0, in_lo);
  if (in_lo < in_hi) std::copy(dilated + in_lo, dilated + in_hi, o + in_lo);
  from_ring(in_hi, n);
  o[0] &= first_mask;
  o[n - 1] &= last_mask;
}

// The cut of the frame's edge bits by the ground mask in `box`, dilated, as bits: the same
// pixels as the plain cut, dilation and 0/1 of edges(box) and ground_mask(box). The plain
// dilation's maximum is non-zero exactly when some pixel of its window is (pixels past the
// box count as absent), so an OR of the window's bits gives its 0/1. Rows are dilated along
// themselves on 64 pixels at a step, then wait in a ring of a + b + 1 rows for the OR down
// the columns. With `whole`, an output word whose pixels' windows (within the frame) all lie
// in the ground and in the box is the whole frame's dilation, copied; a row then enters the
// ring only with the words that some output row takes from it. A pitch's ground is one run a
// row, and most words lie well inside it.
// `ground_word(y, j, lo, hi)` gives the ground's bits of frame row y in word j, columns
// [lo, hi) of it (the others 0).
template <typename GroundWord>
void CutAndDilateWords(const std::vector<Word>& edge_bits, int frame_cols, int frame_rows,
                       GroundWord ground_word, const cv::Rect& box, int a, int b,
                       const WholeFrameDilation* whole, BitImage* out) {
  const size_t frame_words = (static_cast<size_t>(frame_cols) + 63) / 64;
  const int first = box.x >> 6, last = (box.x + box.width - 1) >> 6, n = last - first + 1;
  const int window = a + b + 1, rows = box.height;
  out->box = box;
  out->first_word = first;
  out->words = n;
  out->bits.resize(static_cast<size_t>(rows) * static_cast<size_t>(n));
  struct CutWork {};
  std::vector<Word>& work = ThreadScratchValue<std::vector<Word>, CutWork>();
  work.resize(static_cast<size_t>(n) + 2 + static_cast<size_t>(window) * static_cast<size_t>(n));
  Word* cut = work.data() + 1;  // with a 0 word on either side
  cut[-1] = cut[n] = 0;
  DilationRing ring{cut + n + 1, n, window, {}};
  const Word first_mask = ~Word{0} << (box.x & 63);
  const int end = box.x + box.width - last * 64;  // 1 to 64
  const Word last_mask = end == 64 ? ~Word{0} : (Word{1} << end) - 1;
  struct InnerFirst {};
  struct InnerEnd {};
  std::vector<int>& in_lo = ThreadScratchValue<std::vector<int>, InnerFirst>();
  std::vector<int>& in_hi = ThreadScratchValue<std::vector<int>, InnerEnd>();
  WholeFrameWords(whole, frame_cols, frame_rows, box, a, b, &in_lo, &in_hi);
  int ready = 0;  // rows [0, ready) are in the ring
  for (int r = 0; r < rows; ++r) {
    const int lo = std::max(0, r - a), hi = std::min(rows - 1, r + b);
    for (; ready <= hi; ++ready) {
      const Word* edges =
          edge_bits.data() + frame_words * static_cast<size_t>(box.y + ready) + first;
      CutRowIntoRing(edges, ground_word, box, ready, a, b, in_lo, in_hi, cut, &ring);
    }
    const Word* dilated =
        in_lo[r] < in_hi[r] ? whole->dilated->row(box.y + r) + first : nullptr;
    WriteOutputRow(ring, lo, hi, in_lo[r], in_hi[r], dilated, first_mask, last_mask,
                   out->bits.data() + static_cast<size_t>(r) * static_cast<size_t>(n));
  }
}

template <typename GroundWord>
void CutAndDilateBits(const FrameEdges& frame_edges, GroundWord ground_word, const cv::Rect& box,
                      int a, int b, BitImage* out, const WholeFrameDilation* whole = nullptr) {
  const std::vector<Word>& edge_bits = frame_edges.EdgeBits();
  const cv::Mat& edges = frame_edges.Edges();
  CutAndDilateWords(edge_bits, edges.cols, edges.rows, ground_word, box, a, b, whole, out);
}

// The predicted lines of `box` as a mask through the bits, when the bit path takes them.
bool MaskByBits(const FrameEdges& frame_edges, const cv::Mat& edges, const cv::Mat& ground_mask,
                const cv::Rect& box, cv::Mat* out) {
  int a = 0, b = 0;
  if (!TakesBitPath(frame_edges, edges, ground_mask, box, &a, &b)) return false;
  struct MaskBits {};
  BitImage& bits = ThreadScratchValue<BitImage, MaskBits>();
  CutAndDilateBits(frame_edges, ByteGroundWords{ground_mask}, box, a, b, &bits);
  *out = bits.ToMask();
  return true;
}

}  // namespace

const std::vector<uint64_t>& FrameEdges::EdgeBits() const {
  const cv::Mat& edges = Edges();
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.bits_done) {
    if (edges.type() != CV_8UC1 || edges.dims != 2) {
      throw std::logic_error("FrameEdges: the edge map is not CV_8UC1");
    }
    const size_t words = (static_cast<size_t>(edges.cols) + 63) / 64;
    s.edge_bits.assign(words * static_cast<size_t>(edges.rows), 0);
    for (int y = 0; y < edges.rows && edges.cols > 0; ++y) {
      PackRowBits(edges.ptr<uchar>(y), 0, edges.cols, s.edge_bits.data() + words * y, nullptr);
    }
    // The whole frame's dilation, for the cuts whose windows lie in the ground.
    int a = 0, b = 0;
    bool takes = false;
    try {
      takes = BitReaches(s.params, &a, &b);
    } catch (const std::exception&) {
      takes = false;  // the cut itself raises it, where the plain dilation does
    }
    if (takes && edges.cols > 0 && edges.rows > 0) {
      CutAndDilateWords(s.edge_bits, edges.cols, edges.rows, AllGroundWords{},
                        cv::Rect(0, 0, edges.cols, edges.rows), a, b, nullptr, &s.dilated);
      s.dilated_ok = true;
    }
    s.bits_done = true;
  }
  return s.edge_bits;
}

const BitImage* FrameEdges::DilatedEdgeBits() const {
  EdgeBits();
  const State& s = *state_;
  return s.dilated_ok ? &s.dilated : nullptr;
}

void PredictedLineBitsInBox(const FrameEdges& frame_edges, const cv::Mat& ground_mask,
                            const cv::Rect& box, BitImage* out) {
  int a = 0, b = 0;
  if (TakesBitPath(frame_edges, frame_edges.Edges(), ground_mask, box, &a, &b)) {
    CutAndDilateBits(frame_edges, ByteGroundWords{ground_mask}, box, a, b, out);
    return;
  }
  // The plain pixels, packed.
  out->FromMask(PredictedLinesInBox(frame_edges, ground_mask, box), box);
}

void PredictedLineBitsInBox(const FrameEdges& frame_edges, const BitImage& ground,
                            const cv::Rect& box, BitImage* out) {
  const cv::Mat& edges = frame_edges.Edges();
  int a = 0, b = 0;
  if (ground.first_word == 0 && ground.box == cv::Rect(0, 0, edges.cols, edges.rows) &&
      BitReaches(frame_edges.params(), &a, &b) && edges.type() == CV_8UC1 && edges.dims == 2 &&
      !box.empty() && (box & ground.box) == box) {
    const BitImage* dilated = frame_edges.DilatedEdgeBits();
    const WholeFrameDilation whole{dilated, &ground};
    CutAndDilateBits(frame_edges, BitGroundWords{ground}, box, a, b, out,
                     dilated != nullptr ? &whole : nullptr);
    return;
  }
  // Any other case as bytes, with their errors.
  PredictedLineBitsInBox(frame_edges, ground.ToMask(), box, out);
}

cv::Mat PredictedLines(const FrameEdges& frame_edges, const cv::Mat& ground_mask) {
  const cv::Mat& edges = frame_edges.Edges();
  // The whole frame is a box whose borders are the frame's.
  const cv::Rect whole(0, 0, edges.cols, edges.rows);
  cv::Mat out;
  if (MaskByBits(frame_edges, edges, ground_mask, whole, &out)) return out;
  return CutAndDilate(edges, ground_mask, frame_edges.params());
}

void CheckGroundMaskSize(const FrameEdges& frame_edges, cv::Size mask_size) {
  const cv::Mat& edges = frame_edges.Edges();
  // An empty mask is no mask to the cut.
  if (mask_size == edges.size() || mask_size.empty()) return;
  // Any mask of another size meets the same refusal, whose text names no size.
  const cv::Mat stand_in = cv::Mat::zeros(edges.size() == cv::Size(1, 1) ? cv::Size(2, 2)
                                                                         : cv::Size(1, 1),
                                          CV_8UC1);
  CutAndDilate(edges, stand_in, frame_edges.params());
  throw ValueError("the ground mask's size differs from the frame's");  // not reached
}

cv::Rect PredictedLinesBox(const FrameEdges& frame_edges, const cv::Rect& ground_box) {
  const LineDetectionParams& p = frame_edges.params();
  // One pass reaches at most k - 1 pixels from its anchor; OpenCV runs fewer than one
  // iteration as one.
  long long reach = 0;
  if (p.dilate_kernel_size > 1) {
    reach = std::min<long long>(p.dilate_kernel_size, 1LL << 20) *
            std::min<long long>(std::max<long long>(p.dilate_iterations, 1), 1LL << 20);
  }
  const long long r = std::min<long long>(reach, 1LL << 30);
  const cv::Rect frame(0, 0, frame_edges.width(), frame_edges.height());
  const long long x0 = std::max<long long>(0, ground_box.x - r);
  const long long y0 = std::max<long long>(0, ground_box.y - r);
  const long long x1 = std::min<long long>(frame.width, ground_box.x + ground_box.width + r);
  const long long y1 = std::min<long long>(frame.height, ground_box.y + ground_box.height + r);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
}

cv::Mat PredictedLinesInBox(const FrameEdges& frame_edges, const cv::Mat& ground_mask,
                            const cv::Rect& box) {
  const cv::Mat& edges = frame_edges.Edges();
  if (ground_mask.size() != edges.size() || ground_mask.type() != CV_8UC1) {
    // Let the whole-frame cut refuse the mask with its own error.
    return CutAndDilate(edges, ground_mask, frame_edges.params())(box).clone();
  }
  if (box.empty()) return cv::Mat::zeros(box.size(), CV_8UC1);
  cv::Mat out;
  if (MaskByBits(frame_edges, edges, ground_mask, box, &out)) return out;
  return CutAndDilate(edges(box), ground_mask(box), frame_edges.params());
}

cv::Mat ExtractMaskOfGroundLinesInImage(const cv::Mat& frame, const cv::Mat& ground_mask,
                                        const LineDetectionParams& params) {
  return PredictedLines(FrameEdges::FromFrame(frame, params), ground_mask);
}

}  // namespace mivra

/*
 * Converts between byte pixels and bits in both directions, and builds threshold masks directly
 * from grey images. Packing walks a row word by word: whole 64-pixel words go through a block
 * kernel, while words cut by a column range are filled bit by bit with their other bits left 0.
 * FromMask and GreyAboveBits set a BitImage's box, first word and word count before writing rows,
 * since those fields decide where a pixel's bit lies. ToMask reads the same fields to shift the
 * bits back into bytes.
 */
#include "mivra/imaging/bit_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mivra/util/cpu_capability.h"

#if MIVRA_X86_KERNELS
#include <immintrin.h>
#endif

namespace mivra {

namespace {

using Word = uint64_t;

// A 64-pixel block of a row as bits: its non-zero pixels into *nonzero, its pixels with the
// lowest bit set into *odd (each when asked for).
template <bool kNonZero, bool kOdd>
void Pack64(const uchar* p, Word* nonzero, Word* odd) {
  Word nz = 0, od = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    if (kNonZero) {
      // The inversion also sets the 16 bits above the movemask's result; without the mask they
      // would spill into the pixels of the next 16-byte group.
      const unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu;
      nz |= Word{m} << (16 * k);
    }
    // The shift moves each byte's lowest bit to its top bit, which is the one movemask reads. SSE2
    // has no 8-bit shift, and the bits that cross from a low byte into a high one land below that
    // byte's top bit, so they do not count.
    if (kOdd) od |= Word{static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)))} << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) {
    nz |= Word{p[k] != 0 ? 1u : 0u} << k;
    od |= Word{p[k] & 1u} << k;
  }
#endif
  if (kNonZero) *nonzero = nz;
  if (kOdd) *odd = od;
}

// Fills one word per 64-column block touched by [c0, c1). Each word is assigned whole, so the
// output needs no clearing first. Columns 60 to 129 (c1 = 130) give three words: bits 60 to 63 of
// the first, all of the second, bits 0 and 1 of the third.
template <bool kNonZero, bool kOdd>
void PackRow(const uchar* row, int c0, int c1, Word* nonzero, Word* odd) {
  const int w0 = c0 >> 6, w1 = (c1 - 1) >> 6;
  for (int j = w0; j <= w1; ++j) {
    const int base = j << 6, lo = std::max(base, c0), hi = std::min(base + 64, c1);
    // The row pointer stands at column c0, not at column 0, so the block's first pixel is lo - c0
    // bytes in.
    const uchar* p = row + (lo - c0);
    const size_t i = static_cast<size_t>(j - w0);
    if (hi - lo == 64) {
      Pack64<kNonZero, kOdd>(p, nonzero + i, odd + i);
      continue;
    }
    Word nz = 0, od = 0;
    for (int c = lo; c < hi; ++c) {
      nz |= Word{p[c - lo] != 0 ? 1u : 0u} << (c - base);
      od |= Word{p[c - lo] & 1u} << (c - base);
    }
    if (kNonZero) nonzero[i] = nz;
    if (kOdd) odd[i] = od;
  }
}

// Eight bytes of 0/1 for each byte of bits, lowest bit first.
const uchar (&SpreadBits(unsigned byte))[8] {
  struct Table {
    uchar v[256][8];
    Table() {
      for (int b = 0; b < 256; ++b) {
        for (int i = 0; i < 8; ++i) v[b][i] = static_cast<uchar>((b >> i) & 1);
      }
    }
  };
  // Built once, on the first call; C++ makes the initialization of a local static safe when
  // several threads arrive together.
  static const Table table;
  return table.v[byte];
}

// Columns [c0, c1) of a row of `n_words` words (first word `first_word`) as 0/1 bytes.
void UnpackRowBits(const Word* words, int n_words, int first_word, int c0, int c1, uchar* out) {
  for (int c = c0; c < c1; c += 64) {
    // Column 70 with first word 1 gives p = 6, so word 0 shifted right by 6. c0 must not lie
    // before the first word's columns, or j would be negative.
    const int p = c - first_word * 64, j = p >> 6, s = p & 63;
    Word g = words[j] >> s;
    // The top bits of the group come from the next word. With s = 0 there are none, and a shift by
    // 64 would be undefined; the second test keeps the read inside the row.
    if (s != 0 && j + 1 < n_words) g |= words[j + 1] << (64 - s);
    const int n = std::min(64, c1 - c);
    uchar* o = out + (c - c0);
    int k = 0;
    // Whole groups of eight go through the table and the remainder bit by bit, so nothing is
    // written past column c1.
    for (; k + 8 <= n; k += 8) std::memcpy(o + k, SpreadBits(static_cast<unsigned>(g >> k) & 0xFFu), 8);
    for (; k < n; ++k) o[k] = static_cast<uchar>((g >> k) & 1u);
  }
}

}  // namespace

void PackRowBits(const uchar* row, int c0, int c1, uint64_t* nonzero, uint64_t* odd) {
  if (nonzero != nullptr && odd != nullptr) {
    PackRow<true, true>(row, c0, c1, nonzero, odd);
  } else if (nonzero != nullptr) {
    PackRow<true, false>(row, c0, c1, nonzero, odd);
  } else if (odd != nullptr) {
    PackRow<false, true>(row, c0, c1, nonzero, odd);
  }
}

namespace {

// Bits of the 64 pixels from `p` above `low` and above `high`.
void PackAbove64(const uchar* p, uchar low, uchar high, Word* above_low, Word* above_high) {
  Word a = 0, b = 0;
#if defined(__SSE2__)
  // v > t exactly where max(v, t + 1) == v; nothing is above 255.
  const __m128i low_next = _mm_set1_epi8(static_cast<char>(low + 1));
  const __m128i high_next = _mm_set1_epi8(static_cast<char>(high + 1));
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const unsigned ma = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, low_next), v)));
    const unsigned mb = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, high_next), v)));
    a |= Word{ma} << (16 * k);
    b |= Word{mb} << (16 * k);
  }
  // At level 255 the increment wraps to 0 and every pixel passes the comparison, so the result is
  // cleared here.
  if (low == 255) a = 0;
  if (high == 255) b = 0;
#else
  for (int k = 0; k < 64; ++k) {
    a |= Word{p[k] > low ? 1u : 0u} << k;
    b |= Word{p[k] > high ? 1u : 0u} << k;
  }
#endif
  *above_low = a;
  *above_high = b;
}

#if MIVRA_X86_KERNELS
// PackAbove64 over `n` blocks of 64 pixels from `row`, each block in one compare per level.
__attribute__((target("avx512f,avx512bw"))) void PackAboveRowAvx512(const uchar* row, int n,
                                                                    uchar low, uchar high,
                                                                    Word* above_low,
                                                                    Word* above_high) {
  // AVX-512BW compares unsigned bytes directly, so level 255 needs no special case as it does in
  // PackAbove64.
  const __m512i low_v = _mm512_set1_epi8(static_cast<char>(low));
  const __m512i high_v = _mm512_set1_epi8(static_cast<char>(high));
  for (int j = 0; j < n; ++j) {
    const __m512i v = _mm512_loadu_si512(row + 64 * j);
    above_low[j] = _cvtmask64_u64(_mm512_cmpgt_epu8_mask(v, low_v));
    above_high[j] = _cvtmask64_u64(_mm512_cmpgt_epu8_mask(v, high_v));
  }
}
#endif

}  // namespace

void GreyAboveBits(const cv::Mat& grey, uchar low, uchar high, BitImage* above_low,
                   BitImage* above_high, bool widest) {
  if (grey.type() != CV_8UC1 || grey.dims != 2) {
    throw std::invalid_argument("GreyAboveBits: the image is not a 2-D CV_8UC1 one");
  }
  const int rows = grey.rows, cols = grey.cols;
  // Shaping may keep old bits, so the loop below has to assign every word of every row rather than
  // OR into it.
  above_low->ShapeForImage(rows, cols);
  above_high->ShapeForImage(rows, cols);
  const size_t words = static_cast<size_t>(above_low->words);
  [[maybe_unused]] const bool avx512 = widest && CpuCapabilityAllows(CpuCapability::kAvx512);
  for (int y = 0; y < rows; ++y) {
    const uchar* row = grey.ptr<uchar>(y);
    Word* a = above_low->bits.data() + words * static_cast<size_t>(y);
    Word* b = above_high->bits.data() + words * static_cast<size_t>(y);
    int c = 0;
#if MIVRA_X86_KERNELS
    if (avx512) {
      // For 200 columns this packs three blocks and leaves c at 192; the last 8 pixels fall to the
      // partial word.
      PackAboveRowAvx512(row, cols >> 6, low, high, a, b);
      c = cols & ~63;
    }
#endif
    for (; c + 64 <= cols; c += 64) PackAbove64(row + c, low, high, a + (c >> 6), b + (c >> 6));
    // With a whole number of words there is no partial one: c >> 6 would index the next row's
    // first word, or past the storage on the last row.
    if (c == cols) continue;
    Word ta = 0, tb = 0;  // the last, partial word: bits past the last column stay 0
    for (int k = 0; c + k < cols; ++k) {
      ta |= Word{row[c + k] > low ? 1u : 0u} << k;
      tb |= Word{row[c + k] > high ? 1u : 0u} << k;
    }
    a[c >> 6] = ta;
    b[c >> 6] = tb;
  }
}

void BitImage::ShapeForImage(int rows, int cols) {
  const int n = (cols + 63) / 64;
  const size_t size = static_cast<size_t>(n) * static_cast<size_t>(rows);
  // All fields are compared, since the same number of words can belong to a different shape.
  if (box == cv::Rect(0, 0, cols, rows) && first_word == 0 && words == n && bits.size() == size) {
    return;
  }
  box = cv::Rect(0, 0, cols, rows);
  first_word = 0;
  words = n;
  bits.assign(size, 0);
}

cv::Mat BitImage::ToMask() const {
  cv::Mat mask(box.size(), CV_8UC1);
  for (int r = 0; r < box.height && words > 0; ++r) {
    UnpackRowBits(row(r), words, first_word, box.x, box.x + box.width, mask.ptr<uchar>(r));
  }
  return mask;
}

void BitImage::FromMask(const cv::Mat& mask, const cv::Rect& mask_box) {
  box = mask_box;
  first_word = box.x >> 6;
  // The last column's word is counted in. A box at x = 70 of width 60 starts in word 1 and ends at
  // column 129 in word 2, so it has 2 words.
  words = box.empty() ? 0 : ((box.x + box.width - 1) >> 6) - first_word + 1;
  bits.assign(static_cast<size_t>(words) * static_cast<size_t>(std::max(box.height, 0)), 0);
  for (int r = 0; r < box.height && words > 0; ++r) {
    // PackRowBits counts its words from box.x / 64, which is first_word, so its output starts
    // exactly at the row's storage.
    PackRowBits(mask.ptr<uchar>(r), box.x, box.x + box.width,
                bits.data() + static_cast<size_t>(r) * static_cast<size_t>(words), nullptr);
  }
}

}  // namespace mivra

// A 0/1 image held as bits, 64 pixels to a word: the masks of the scorers and the line
// detection's edges, an eighth of their bytes, and the packing of byte images into it.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace mivra {

// A 0/1 mask held as bits, its rows' words aligned on the frame's columns: the pixel (y, c)
// of `box` is bit c % 64 of word c / 64 - first_word of row y - box.y. Pixels outside `box`
// are 0, and so are the bits of columns outside it.
struct BitImage {
  cv::Rect box;
  int first_word = 0;
  int words = 0;  // a row; 0 for an empty box
  std::vector<uint64_t> bits;  // box.height rows of `words` words

  const uint64_t* row(int r) const { return bits.data() + static_cast<size_t>(r) * words; }
  // The pixels of `box` as a CV_8UC1 0/1 mask of its size.
  cv::Mat ToMask() const;
  // Makes these the bits of the non-zero pixels of `mask`, a CV_8UC1 mask of `mask_box`'s
  // size (the frame's pixels at `mask_box`); the storage is reused.
  void FromMask(const cv::Mat& mask, const cv::Rect& mask_box);
  // Shapes these for a whole rows x cols image (box from (0, 0), first word 0). The storage,
  // and what it holds, is kept when it already has that shape; otherwise every bit is 0, the
  // bits past the last column included.
  void ShapeForImage(int rows, int cols);
};

// The storage these hold (a thread's kept scratch is bounded by it).
inline size_t ScratchBytes(const BitImage& image) {
  return image.bits.capacity() * sizeof(uint64_t);
}

// The pixels of columns [c0, c1) of a CV_8UC1 row as bits in the layout of BitImage (bit c % 64
// of word c / 64 - c0 / 64), the words' other bits 0: those whose value is non-zero into
// `nonzero`, those whose lowest bit is set into `odd`; either may be null. `row` points at
// column c0; c0 < c1.
void PackRowBits(const uchar* row, int c0, int c1, uint64_t* nonzero, uint64_t* odd);

// The pixels of a CV_8UC1 2-D image `grey` above `low` and above `high` as bits over the
// whole image (box from (0, 0), first word 0), into `above_low` and `above_high` (storage
// reused): two thresholds in one pass, without a mask of bytes. Compares 64 pixels at once
// where the module's CPU level (util/cpu_capability.h) is avx512, 16 otherwise; `widest`
// false takes the 16-pixel path anyway (for tests: both give the same bits).
void GreyAboveBits(const cv::Mat& grey, uchar low, uchar high, BitImage* above_low,
                   BitImage* above_high, bool widest = true);

}  // namespace mivra

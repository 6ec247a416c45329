#include "mivra/projection/scratch.h"

#include <algorithm>
#include <array>

namespace mivra {

cv::Mat ThreadScratch(ScratchSlot slot, cv::Size size, int type) {
  if (size.width <= 0 || size.height <= 0) return cv::Mat();
  thread_local std::array<cv::Mat, static_cast<size_t>(ScratchSlot::kCount)> buffers;
  cv::Mat& buffer = buffers[static_cast<size_t>(slot)];
  if (buffer.type() != type || buffer.rows < size.height || buffer.cols < size.width) {
    buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), type);
  }
  return buffer(cv::Rect(cv::Point(0, 0), size));
}

cv::Mat ThreadScratchImage(ScratchSlot slot, cv::Size size, int type) {
  if (size.width <= 0 || size.height <= 0) return cv::Mat();
  thread_local std::array<cv::Mat, static_cast<size_t>(ScratchSlot::kCount)> buffers;
  cv::Mat& buffer = buffers[static_cast<size_t>(slot)];
  buffer.create(size, type);
  return buffer;
}

}  // namespace mivra

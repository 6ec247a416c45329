#include "mivra/projection/lines.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "mivra/projection/edge_filters.h"
#include "mivra/projection/scratch.h"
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

}  // namespace

cv::Mat PredictedLines(const FrameEdges& frame_edges, const cv::Mat& ground_mask) {
  return CutAndDilate(frame_edges.Edges(), ground_mask, frame_edges.params());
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
  return CutAndDilate(edges(box), ground_mask(box), frame_edges.params());
}

cv::Mat ExtractMaskOfGroundLinesInImage(const cv::Mat& frame, const cv::Mat& ground_mask,
                                        const LineDetectionParams& params) {
  return PredictedLines(FrameEdges::FromFrame(frame, params), ground_mask);
}

}  // namespace mivra

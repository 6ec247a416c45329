#include "mivra/projection/lines.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <bitset>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mivra/util/errors.h"
#include "mivra/util/thread_pool.h"

namespace mivra {
namespace {

// A grass-like frame with a few bright painted lines.
cv::Mat Frame() {
  cv::Mat f(240, 320, CV_8UC3, cv::Scalar(40, 120, 50));
  cv::line(f, {20, 30}, {300, 50}, cv::Scalar::all(235), 2);
  cv::line(f, {160, 10}, {150, 230}, cv::Scalar::all(235), 2);
  cv::circle(f, {160, 120}, 40, cv::Scalar::all(235), 2);
  return f;
}

cv::Mat Ground(cv::Rect r, cv::Size size = {320, 240}) {
  cv::Mat g = cv::Mat::zeros(size, CV_8U);
  g(r).setTo(1);
  return g;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST(FrameEdges, OneEdgeMapServesEveryGroundMask) {
  const cv::Mat frame = Frame();
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  const cv::Rect grounds[] = {{0, 0, 320, 240}, {10, 20, 200, 100}, {150, 0, 170, 240}, {0, 0, 1, 1}};
  for (const cv::Rect& r : grounds) {
    const cv::Mat cached = PredictedLines(edges, Ground(r));
    EXPECT_TRUE(Same(cached, ExtractMaskOfGroundLinesInImage(frame, Ground(r))));
    double lo, hi;
    cv::minMaxLoc(cached, &lo, &hi);
    EXPECT_LE(hi, 1.0);
  }
  // Many threads on one value: the edges are computed once and every result is the same.
  const cv::Mat expected = PredictedLines(FrameEdges::FromFrame(frame), Ground(grounds[1]));
  const FrameEdges shared = FrameEdges::FromFrame(frame);
  std::atomic<int> mismatches{0};
  ParallelFor(16, 8, [&](size_t) {
    if (!Same(PredictedLines(shared, Ground(grounds[1])), expected)) ++mismatches;
  });
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FrameEdges, NothingOutsideGroundOrOnAUniformFrame) {
  const cv::Mat frame = Frame();
  EXPECT_EQ(cv::countNonZero(ExtractMaskOfGroundLinesInImage(frame, cv::Mat::zeros(240, 320, CV_8U))), 0);
  const cv::Mat uniform(240, 320, CV_8UC3, cv::Scalar(40, 120, 50));
  EXPECT_EQ(cv::countNonZero(ExtractMaskOfGroundLinesInImage(uniform, Ground({0, 0, 320, 240}))), 0);
}

TEST(FrameEdges, DilationGrowsEachEdgePixelIntoASevenBySevenSquare) {
  // One bright dot far from everything: its edge pixels, grown by three 3 x 3 passes, reach
  // exactly 3 pixels past the ground cut in every direction.
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(60));
  frame(cv::Rect(48, 48, 4, 4)).setTo(cv::Scalar::all(250));
  LineDetectionParams raw;
  raw.dilate_kernel_size = 1;
  const FrameEdges undilated = FrameEdges::FromFrame(frame, raw);
  const cv::Mat ground = Ground({0, 0, 100, 100}, {100, 100});
  const cv::Mat edges = PredictedLines(undilated, ground);
  ASSERT_GT(cv::countNonZero(edges), 0);
  cv::Mat grown;
  cv::dilate(edges, grown, cv::getStructuringElement(cv::MORPH_RECT, {7, 7}));
  EXPECT_TRUE(Same(ExtractMaskOfGroundLinesInImage(frame, ground), grown));
  // Kernel sizes of 1, 0 and below skip the dilation: the raw edges on the ground, as 1s.
  for (long long k : {1LL, 0LL, -4LL}) {
    LineDetectionParams p;
    p.dilate_kernel_size = k;
    EXPECT_TRUE(Same(ExtractMaskOfGroundLinesInImage(frame, ground, p), edges)) << k;
  }
}

TEST(FrameEdges, BlurOnlyForOddSizesAndNegativeOddIsRefused) {
  const cv::Mat frame = Frame();
  const cv::Mat ground = Ground({0, 0, 320, 240});
  LineDetectionParams none;
  none.blur_ksize = 0;
  const cv::Mat unblurred = ExtractMaskOfGroundLinesInImage(frame, ground, none);
  for (long long k : {4LL, 6LL, -2LL}) {
    LineDetectionParams p;
    p.blur_ksize = k;
    EXPECT_TRUE(Same(ExtractMaskOfGroundLinesInImage(frame, ground, p), unblurred)) << k;
  }
  LineDetectionParams negative;
  negative.blur_ksize = -3;  // odd by the floored remainder: reaches the blur, which refuses it
  EXPECT_THROW(ExtractMaskOfGroundLinesInImage(frame, ground, negative), cv::Exception);
  LineDetectionParams huge;
  huge.dilate_kernel_size = 1LL << 40;
  EXPECT_THROW(ExtractMaskOfGroundLinesInImage(frame, ground, huge), OverflowError);
}

TEST(FrameEdges, ARefusedFrameFailsWhenItsEdgesAreFirstNeeded) {
  const cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(9));
  const FrameEdges edges = FrameEdges::FromFrame(grey);  // no work yet, no error yet
  EXPECT_EQ(edges.width(), 320);
  EXPECT_EQ(edges.height(), 240);
  EXPECT_THROW(edges.Edges(), cv::Exception);
  EXPECT_THROW(edges.Edges(), cv::Exception);  // and again on every later use

  const FrameEdges failing = FrameEdges::FromError(
      {64, 48}, std::make_exception_ptr(RuntimeError("frame refused")));
  EXPECT_EQ(failing.width(), 64);
  try {
    PredictedLines(failing, cv::Mat::zeros(48, 64, CV_8U));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "frame refused");
  }
}

TEST(FrameEdges, GroundMaskOfAnotherSizeIsRefused) {
  EXPECT_THROW(ExtractMaskOfGroundLinesInImage(Frame(), cv::Mat::zeros(10, 10, CV_8U)), cv::Exception);
  // Held as bits too, as the byte mask is.
  const FrameEdges edges = FrameEdges::FromFrame(Frame());
  BitImage ground;
  ground.box = cv::Rect(0, 0, 10, 10);
  ground.words = 1;
  ground.bits.assign(10, ~uint64_t{0} >> 54);
  BitImage out;
  EXPECT_THROW(PredictedLineBitsInBox(edges, ground, cv::Rect(0, 0, 10, 10), &out), cv::Exception);
}

}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

TEST(FrameEdges, PredictedLinesInTheGroundBoxEqualTheWholeFrame) {
  cv::Mat frame = Frame();
  struct P {
    long long k, n;
  };
  const P params[] = {{3, 3}, {4, 2}, {2, 1}, {5, 0}, {3, -2}, {1, 3}, {0, 0}, {7, 40}};
  const cv::Rect grounds[] = {{0, 0, 320, 240}, {30, 40, 100, 60}, {0, 200, 320, 40},
                              {310, 0, 10, 10}, {150, 100, 2, 2}};
  for (const P& p : params) {
    LineDetectionParams lp;
    lp.dilate_kernel_size = p.k;
    lp.dilate_iterations = p.n;
    const FrameEdges edges = FrameEdges::FromFrame(frame, lp);
    for (const cv::Rect& g : grounds) {
      cv::Mat ground = Ground(g);
      ground.at<uchar>(g.y, g.x) = 0;  // not a full rectangle: the box is still g
      const cv::Rect gbox = cv::boundingRect(ground);
      const cv::Rect box = PredictedLinesBox(edges, gbox);
      const cv::Mat whole = PredictedLines(edges, ground);
      cv::Mat outside = whole.clone();
      outside(box).setTo(0);
      EXPECT_EQ(cv::countNonZero(outside), 0) << p.k << " " << p.n;
      EXPECT_TRUE(Same(PredictedLinesInBox(edges, ground, box), whole(box))) << p.k << " " << p.n;
    }
  }
}

// A dilation kernel wider than the frame gives the frame's maximum everywhere: the detector
// takes a spanning kernel instead, bit for bit the plain dilation's pixels. A kernel of
// 100000 (a 10 GB rectangle, 90 GB once combined over three passes) then costs nothing.
TEST(FrameEdges, HugeDilationKernelsGiveThePlainPixels) {
  cv::Mat frame(30, 41, CV_8UC3, cv::Scalar::all(60));
  frame(cv::Rect(3, 20, 4, 4)).setTo(cv::Scalar::all(250));
  const cv::Mat ground = Ground({0, 0, 41, 30}, {41, 30});
  LineDetectionParams raw;
  raw.dilate_kernel_size = 1;
  const cv::Mat cut = PredictedLines(FrameEdges::FromFrame(frame, raw), ground);
  ASSERT_GT(cv::countNonZero(cut), 0);
  for (long long k : {2, 3, 40, 41, 42, 43, 80, 81, 82, 83, 200}) {
    for (long long n : {1, 2, 3, 40}) {
      LineDetectionParams p;
      p.dilate_kernel_size = k;
      p.dilate_iterations = n;
      cv::Mat plain;
      cv::dilate(cut, plain,
                 cv::getStructuringElement(cv::MORPH_RECT, cv::Size(int(k), int(k))),
                 cv::Point(-1, -1), int(n));
      EXPECT_TRUE(Same(PredictedLines(FrameEdges::FromFrame(frame, p), ground), plain))
          << k << " x " << n;
    }
  }
  LineDetectionParams huge;
  huge.dilate_kernel_size = 100000;
  EXPECT_EQ(cv::countNonZero(PredictedLines(FrameEdges::FromFrame(frame, huge), ground)),
            41 * 30);
}

// The size check refuses exactly as the cut does, and only the sizes the cut refuses.
TEST(FrameEdges, GroundMaskSizeCheckMatchesTheCut) {
  const cv::Mat frame = Frame();
  const FrameEdges edges = FrameEdges::FromFrame(frame);
  for (const cv::Size size : {cv::Size(320, 240), cv::Size(0, 0), cv::Size(0, 7)}) {
    EXPECT_NO_THROW(PredictedLines(edges, cv::Mat::zeros(size, CV_8U))) << size;
    EXPECT_NO_THROW(CheckGroundMaskSize(edges, size)) << size;
  }
  for (const cv::Size size : {cv::Size(320, 241), cv::Size(1, 1), cv::Size(240, 320)}) {
    std::string cut_error, check_error;
    try {
      PredictedLines(edges, cv::Mat::zeros(size, CV_8U));
    } catch (const cv::Exception& e) {
      cut_error = e.what();
    }
    try {
      CheckGroundMaskSize(edges, size);
    } catch (const cv::Exception& e) {
      check_error = e.what();
    }
    EXPECT_FALSE(cut_error.empty()) << size;
    EXPECT_EQ(check_error, cut_error) << size;
  }
}

// The predicted lines in a box, as a mask and as bits, equal OpenCV's cut, dilation and 0/1
// of the box's edges and mask, for frames whose edges are dense noise, sizes down to one
// pixel, odd widths, boxes anywhere (on the borders, one pixel, the whole frame), masks of
// any values, views into larger masks, and kernels of even and odd sizes over several
// passes (up to and past the widest window the bits take).
// A mask's non-zero pixels as bits of the whole mask.
BitImage GroundBits(const cv::Mat& mask) {
  BitImage bits;
  bits.FromMask(mask, cv::Rect(0, 0, mask.cols, mask.rows));
  return bits;
}

TEST(FrameEdges, PredictedLinesInABoxEqualOpenCvsSteps) {
  std::mt19937 rng(5);
  auto coord = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto noise = [&](cv::Size size, int percent, bool any_value) {
    cv::Mat m(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const bool on = coord(100) < percent;
        m.at<uchar>(y, x) = on ? (any_value ? static_cast<uchar>(1 + coord(255)) : 1) : 0;
      }
    }
    return m;
  };
  std::vector<std::pair<long long, long long>> params;
  for (long long k : {-1, 1, 2, 3, 4, 5, 8, 15, 16}) {
    for (long long n : {-1, 0, 1, 2, 3, 7}) params.emplace_back(k, n);
  }
  const cv::Size sizes[] = {{1, 1},  {9, 1},  {1, 9},    {3, 2},  {33, 17},
                            {64, 5}, {65, 7}, {130, 67}, {200, 3}, {300, 61}};
  // Noise gives edges almost everywhere; a few dots on a plain frame give sparse ones, so that a
  // dilation window holds one edge or none and each of its pixels counts.
  std::vector<std::pair<cv::Size, bool>> frames;
  for (const cv::Size size : sizes) {
    for (const bool dots : {false, true}) frames.emplace_back(size, dots);
  }
  for (const auto& [size, dots] : frames) {
    cv::Mat frame(size, CV_8UC3);
    if (dots) {
      frame.setTo(cv::Scalar::all(60));
      for (int i = 0; i <= size.area() / 150; ++i) {
        frame.at<cv::Vec3b>(coord(size.height), coord(size.width)) = cv::Vec3b(250, 250, 250);
      }
    } else {
      cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
      cv::rectangle(frame, cv::Rect(cv::Point(0, 0), size), cv::Scalar::all(255), 1);
    }
    const cv::Mat outer_mask = noise({size.width + 5, size.height + 4}, 50, true);
    // A sparse ground leaves whole words and rows of the cut empty beside the ones with edges.
    // A pitch's ground is a tilted quadrilateral, one run a row, where the whole frame's
    // dilation serves the words whose windows lie in it; with a hole, some rows hold two runs.
    cv::Mat quadrilateral = cv::Mat::zeros(size, CV_8UC1);
    const std::vector<cv::Point> corners = {{size.width / 5, -2},
                                            {size.width + 3, size.height / 6},
                                            {size.width * 4 / 5, size.height + 1},
                                            {-4, size.height * 3 / 4}};
    cv::fillConvexPoly(quadrilateral, corners, cv::Scalar(1));
    cv::Mat holed = quadrilateral.clone();
    cv::rectangle(holed, cv::Rect(size.width / 2, size.height / 3, 5, 3), cv::Scalar(0),
                  cv::FILLED);
    const std::vector<cv::Mat> masks = {noise(size, 70, false), noise(size, 40, true),
                                        cv::Mat::ones(size, CV_8UC1), cv::Mat::zeros(size, CV_8UC1),
                                        outer_mask(cv::Rect(3, 2, size.width, size.height)),
                                        noise(size, 2, false), quadrilateral, holed};
    std::vector<cv::Rect> boxes = {cv::Rect(cv::Point(0, 0), size), cv::Rect(size.width - 1, size.height - 1, 1, 1),
                                   cv::Rect(size.width > 2 ? 1 : 0, 0, std::max(1, size.width - 2), size.height)};
    for (int i = 0; i < 4; ++i) {
      const int x = coord(size.width), y = coord(size.height);
      boxes.emplace_back(x, y, 1 + coord(size.width - x), 1 + coord(size.height - y));
    }
    for (const auto& [k, n] : params) {
      LineDetectionParams lp;
      lp.dilate_kernel_size = k;
      lp.dilate_iterations = n;
      const FrameEdges edges = FrameEdges::FromFrame(frame, lp);
      for (size_t m = 0; m < masks.size(); ++m) {
        for (const cv::Rect& box : boxes) {
          cv::Mat plain;
          cv::bitwise_and(edges.Edges()(box), edges.Edges()(box), plain, masks[m](box));
          if (k > 1) {
            cv::dilate(plain, plain, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(int(k), int(k))),
                       cv::Point(-1, -1), int(n));
          }
          cv::threshold(plain, plain, 0, 1, cv::THRESH_BINARY);
          const std::string name = (dots ? "dots " : "noise ") + std::to_string(size.width) + "x" +
                                   std::to_string(size.height) +
                                   " mask " + std::to_string(m) + " box " + std::to_string(box.x) + "," +
                                   std::to_string(box.y) + " " + std::to_string(box.width) + "x" +
                                   std::to_string(box.height) + " k " + std::to_string(k) + " n " +
                                   std::to_string(n);
          ASSERT_TRUE(Same(PredictedLinesInBox(edges, masks[m], box), plain)) << name;
          if (box == cv::Rect(cv::Point(0, 0), size)) {
            ASSERT_TRUE(Same(PredictedLines(edges, masks[m]), plain)) << name;
          }
          BitImage bits;
          PredictedLineBitsInBox(edges, masks[m], box, &bits);
          ASSERT_EQ(bits.box, box) << name;
          ASSERT_TRUE(Same(bits.ToMask(), plain)) << name;
          long long set_bits = 0;  // none outside the box
          for (const uint64_t w : bits.bits) set_bits += static_cast<long long>(std::bitset<64>(w).count());
          ASSERT_EQ(set_bits, cv::countNonZero(plain)) << name;
          // The same cut from the ground held as bits.
          BitImage from_bits;
          PredictedLineBitsInBox(edges, GroundBits(masks[m]), box, &from_bits);
          ASSERT_EQ(from_bits.box, bits.box) << name;
          ASSERT_EQ(from_bits.first_word, bits.first_word) << name;
          ASSERT_EQ(from_bits.bits, bits.bits) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mivra

#include "mivra/imaging/edge_filters.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "mivra/testing/camera_view.h"

namespace mivra {
namespace {

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

// Images that stress what a restated filter can get wrong: every gradient direction and
// magnitude (noise), ties (few levels), structure at the borders, long connected chains.
cv::Mat Adversarial(int kind, cv::Size size, cv::RNG& rng) {
  cv::Mat img(size, CV_8UC1);
  switch (kind) {
    case 0:  // full-range noise
      rng.fill(img, cv::RNG::UNIFORM, 0, 256);
      break;
    case 1:  // smooth noise: long edge chains through the hysteresis
      rng.fill(img, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(img, img, cv::Size(7, 7), 0);
      break;
    case 2:  // black and white: magnitudes at their largest, many equal neighbours
      rng.fill(img, cv::RNG::UNIFORM, 0, 2);
      img *= 255;
      break;
    case 3:  // a few levels: ties everywhere in the suppression
      rng.fill(img, cv::RNG::UNIFORM, 0, 4);
      img *= 20;
      break;
    default: {  // shapes touching every border, on a dark ground
      img.setTo(10);
      cv::rectangle(img, {0, 0}, {size.width - 1, size.height - 1}, cv::Scalar(240), 1);
      cv::line(img, {0, size.height / 2}, {size.width - 1, size.height / 3}, cv::Scalar(200), 2);
      cv::circle(img, {size.width / 3, size.height / 2}, std::max(size.height / 3, 1),
                 cv::Scalar(255), 3);
      break;
    }
  }
  return img;
}

constexpr int kKinds = 5;

const std::vector<cv::Size>& Sizes() {
  static const std::vector<cv::Size> sizes = {
      {1, 1}, {1, 7}, {9, 1}, {2, 2}, {3, 5}, {7, 3}, {8, 8}, {15, 17}, {16, 1}, {33, 2},
      {64, 16}, {65, 31}, {127, 63}, {320, 181}};
  return sizes;
}

TEST(CannyEdges, SameAsOpenCvOnAdversarialImages) {
  cv::RNG rng(12);
  // Thresholds as given, swapped, negative, fractional (floored), beyond every magnitude.
  const std::pair<double, double> thresholds[] = {
      {30, 100}, {100, 30}, {0, 0}, {-5, 10}, {29.9, 100.5}, {50, 50}, {1, 3000}, {3000, 4000}};
  for (int kind = 0; kind < kKinds; ++kind) {
    for (const cv::Size& size : Sizes()) {
      const cv::Mat img = Adversarial(kind, size, rng);
      for (const auto& [low, high] : thresholds) {
        cv::Mat ours, theirs;
        CannyEdges(img, low, high, &ours);
        cv::Canny(img, theirs, low, high);
        ASSERT_TRUE(Same(ours, theirs)) << "kind " << kind << " size " << size << " thresholds "
                                        << low << ", " << high;
      }
    }
  }
}

TEST(CannyEdges, SameAsOpenCvOnARandomSweep) {
  cv::RNG rng(77);
  for (int trial = 0; trial < 400; ++trial) {
    const cv::Size size(rng.uniform(1, 90), rng.uniform(1, 70));
    const cv::Mat img = Adversarial(trial % kKinds, size, rng);
    const double low = rng.uniform(-2.0, 160.0), high = rng.uniform(-2.0, 260.0);
    cv::Mat ours, theirs;
    CannyEdges(img, low, high, &ours);
    cv::Canny(img, theirs, low, high);
    ASSERT_TRUE(Same(ours, theirs)) << "trial " << trial;
  }
}

TEST(CannyEdges, ViewsAndOutputReuse) {
  // A view is not continuous and has pixels past its edges, which OpenCV's gradient does not
  // read; the output's old storage (another size and type) is replaced.
  cv::RNG rng(3);
  for (int kind = 0; kind < kKinds; ++kind) {
    const cv::Mat big = Adversarial(kind, {200, 120}, rng);
    const cv::Mat view = big(cv::Rect(13, 7, 150, 90));
    cv::Mat ours(5, 5, CV_8UC3), theirs;
    CannyEdges(view, 20, 60, &ours);
    cv::Canny(view, theirs, 20, 60);
    EXPECT_TRUE(Same(ours, theirs)) << "kind " << kind;
  }
}

TEST(CannyEdges, InputTheFastPathDoesNotTakeGoesToOpenCv) {
  cv::RNG rng(4);
  const cv::Mat colour = [&] {
    cv::Mat c(40, 50, CV_8UC3);
    rng.fill(c, cv::RNG::UNIFORM, 0, 256);
    return c;
  }();
  cv::Mat ours, theirs;
  CannyEdges(colour, 30, 100, &ours);
  cv::Canny(colour, theirs, 30, 100);
  EXPECT_TRUE(Same(ours, theirs));
  const cv::Mat grey = Adversarial(0, {30, 20}, rng);
  CannyEdges(grey, 1e12, 2e12, &ours);
  cv::Canny(grey, theirs, 1e12, 2e12);
  EXPECT_TRUE(Same(ours, theirs));
  // What OpenCV refuses, refused with its error.
  const cv::Mat floats(10, 10, CV_32F, cv::Scalar(1));
  EXPECT_THROW(CannyEdges(floats, 30, 100, &ours), cv::Exception);
  CannyEdges(cv::Mat(), 30, 100, &ours);
  EXPECT_TRUE(ours.empty());
}

// A rendered camera view with sensor noise and a few dark players.
cv::Mat NoisyFrame(cv::Size size) {
  cv::Mat frame = RenderCameraView(size.width, size.height).frame;
  cv::Mat noise(frame.size(), CV_16SC3);
  cv::RNG rng(size.width);
  rng.fill(noise, cv::RNG::NORMAL, 0, 12);
  cv::Mat noisy;
  cv::add(frame, noise, noisy, cv::noArray(), CV_8UC3);
  for (int i = 0; i < 12; ++i) {
    const cv::Point at(rng.uniform(0, size.width), rng.uniform(0, size.height));
    cv::rectangle(noisy, cv::Rect(at, cv::Size(size.width / 60 + 1, size.height / 15 + 1)),
                  cv::Scalar(30, 20, 160), cv::FILLED);
  }
  return noisy;
}

// The frames the score sees: rendered camera views through grey, top-hat and blur.
TEST(CannyEdges, SameAsOpenCvOnRenderedFrames) {
  for (const cv::Size size : {cv::Size(640, 360), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    cv::Mat grey, tophat, blurred;
    cv::cvtColor(NoisyFrame(size), grey, cv::COLOR_BGR2GRAY);
    cv::morphologyEx(grey, tophat, cv::MORPH_TOPHAT,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(31, 31)));
    cv::GaussianBlur(tophat, blurred, cv::Size(5, 5), 0);
    // Row bands on OpenCV's threads, or none on one thread: the same edges.
    const int threads = cv::getNumThreads();
    for (int n : {1, 3, threads}) {
      cv::setNumThreads(n);
      for (const cv::Mat& img : {grey, tophat, blurred}) {
        cv::Mat ours, theirs;
        CannyEdges(img, 30, 100, &ours);
        cv::Canny(img, theirs, 30, 100);
        ASSERT_TRUE(Same(ours, theirs)) << size << " threads " << n;
        EXPECT_GT(cv::countNonZero(ours), 0);
      }
    }
    cv::setNumThreads(threads);
  }
}

cv::Mat OpenCvTopHat(const cv::Mat& img, int k) {
  cv::Mat out;
  cv::morphologyEx(img, out, cv::MORPH_TOPHAT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
  return out;
}

TEST(RectTopHat, SameAsOpenCvOnAdversarialImages) {
  cv::RNG rng(21);
  // The detector's 31, the smallest windows, one wider than a power of two, one wider than
  // most of the images.
  for (int k : {31, 1, 3, 5, 17, 33, 101}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      for (const cv::Size& size : Sizes()) {
        const cv::Mat img = Adversarial(kind, size, rng);
        cv::Mat ours;
        RectTopHat(img, k, &ours);
        ASSERT_TRUE(Same(ours, OpenCvTopHat(img, k))) << "k " << k << " kind " << kind
                                                      << " size " << size;
      }
    }
  }
}

TEST(RectTopHat, SameAsOpenCvOnRenderedFramesAndViews) {
  for (const cv::Size size : {cv::Size(640, 360), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    cv::Mat grey;
    cv::cvtColor(NoisyFrame(size), grey, cv::COLOR_BGR2GRAY);
    cv::Mat ours;
    const int threads = cv::getNumThreads();
    for (int n : {1, 3, threads}) {
      cv::setNumThreads(n);
      RectTopHat(grey, 31, &ours);
      ASSERT_TRUE(Same(ours, OpenCvTopHat(grey, 31))) << size << " threads " << n;
    }
    cv::setNumThreads(threads);
    // A view inside a larger image: OpenCV's morphology reads the pixels past the view's
    // edges.
    const cv::Mat view = grey(cv::Rect(17, 9, size.width / 2, size.height / 2));
    RectTopHat(view, 31, &ours);
    ASSERT_TRUE(Same(ours, OpenCvTopHat(view, 31))) << size;
  }
}

TEST(RectTopHat, InputTheFastPathDoesNotTakeGoesToOpenCv) {
  cv::RNG rng(8);
  cv::Mat colour(30, 40, CV_8UC3), ours;
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  RectTopHat(colour, 31, &ours);
  EXPECT_TRUE(Same(ours, OpenCvTopHat(colour, 31)));
  const cv::Mat grey = Adversarial(0, {30, 20}, rng);
  RectTopHat(grey, 4, &ours);
  EXPECT_TRUE(Same(ours, OpenCvTopHat(grey, 4)));
  RectTopHat(grey, 301, &ours);
  EXPECT_TRUE(Same(ours, OpenCvTopHat(grey, 301)));
}

}  // namespace
}  // namespace mivra

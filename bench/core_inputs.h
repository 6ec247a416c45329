// What the core micro-benchmarks share: their inputs (a frame, the template image, 32 frame
// keypoints, written by the Python benchmark as FRAME.png TEMPLATE.png KEYPOINTS.txt with
// lines "x y") and the best-of timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "mivra/projection/homography.h"

namespace mivra {

struct CoreBenchInputs {
  cv::Mat frame;
  cv::Mat template_image;
  Keypoints keypoints;
  int repeat = 0;

  // From argv[1..4]: FRAME TEMPLATE KEYPOINTS REPEAT. False when one of them is unusable.
  bool Read(char** argv) {
    frame = cv::imread(argv[1], cv::IMREAD_COLOR);
    template_image = cv::imread(argv[2], cv::IMREAD_COLOR);
    std::ifstream in(argv[3]);
    double x, y;
    while (in >> x >> y) keypoints.emplace_back(x, y);
    repeat = std::atoi(argv[4]);
    return !frame.empty() && !template_image.empty() && !keypoints.empty() && repeat > 0;
  }

  // The same from a command line of exactly those four arguments; prints the usage on a wrong
  // count.
  bool ReadArgs(int argc, char** argv) {
    if (argc != 5) {
      std::fprintf(stderr, "usage: %s FRAME TEMPLATE KEYPOINTS REPEAT\n", argv[0]);
      return false;
    }
    return Read(argv);
  }

  // The shortest of `repeat` runs of fn(), in seconds.
  template <typename Fn>
  double BestOf(Fn&& fn) const {
    using Clock = std::chrono::steady_clock;
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeat; ++i) {
      const auto t0 = Clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
  }
};

}  // namespace mivra

// Rules of the pose-detector keypoints: how a frame's collected keypoints are fitted to the
// requested count and which of them pass their confidence gate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

// Regular and corner confidence gates of the batch path.
inline constexpr double kPoseConfidence = 0.5;
inline constexpr double kPoseCornerConfidence = 0.3;
// Confidence handed to the pose detector by the standalone path, whatever the gates.
inline constexpr double kPoseDetectorConfidence = 0.1;

// Fitting `collected` keypoints to `n_keypoints`: the first `kept` collected ones, then
// `filler` (0, 0, 0.0) entries. A negative count drops that many from the end, as a slice
// to it would.
struct PoseFit {
  size_t kept = 0;
  size_t filler = 0;
};
PoseFit FitPoseKeypoints(size_t collected, int64_t n_keypoints);

// A keypoint passes unless its confidence is strictly below the threshold (NaN passes).
inline bool PassesPoseGate(double confidence, double threshold) {
  return !(confidence < threshold);
}

}  // namespace mivra

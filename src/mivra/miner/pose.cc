/*
 * Turns a keypoint surplus into a cut and a shortage into filler.
 */
#include "mivra/miner/pose.h"

namespace mivra {

PoseFit FitPoseKeypoints(size_t collected, int64_t n_keypoints) {
  PoseFit fit;
  const int64_t have = static_cast<int64_t>(collected);
  if (have < n_keypoints) {
    fit.kept = collected;
    fit.filler = static_cast<size_t>(n_keypoints - have);
  } else if (n_keypoints >= 0) {
    fit.kept = static_cast<size_t>(n_keypoints);
  } else {
    // 10 collected with -3 keeps 7; 2 with -5 would give -3, so 0.
    fit.kept = have + n_keypoints > 0 ? static_cast<size_t>(have + n_keypoints) : 0;
  }
  return fit;
}

}  // namespace mivra

// The smallest network of every shape the tests need: four branches by the last stage, a few
// channels each.
#pragma once

#include <vector>

#include "mivra/network/config.h"

namespace mivra {

inline NetConfig TinyConfig() {
  NetConfig config;
  const std::vector<double> channels = {4, 8, 16, 32};
  for (int s = 0; s < 3; ++s) {
    StageConfig& stage = config.stages[s];
    stage.num_modules = 1;
    stage.num_branches = s + 2;
    stage.block = BlockKind::kBasic;
    stage.num_blocks.assign(static_cast<size_t>(s + 2), 1);
    stage.num_channels.assign(channels.begin(), channels.begin() + s + 2);
  }
  config.num_joints = 5;
  config.final_conv_kernel = 1;
  return config;
}

}  // namespace mivra

// The keypoint network's configuration: the numbers read from its YAML mapping, checked
// before a single layer is allocated from them. No torch header here, so the binding's
// reader of the host mapping stays cheap to compile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivra {

// Momentum of every batch normalisation of the network.
inline constexpr double kBnMomentum = 0.1;
// Channels of the stem, of the skip copy and of the head's extra input.
inline constexpr int64_t kStemChannels = 64;

enum class BlockKind { kBasic, kBottleneck };

// Output channels per unit of block width: 1 for the basic block, 4 for the bottleneck.
int64_t Expansion(BlockKind kind);

// One multi-resolution stage. Channel counts are kept as the configuration gives them
// (they may be floats); layers are sized from their truncation toward zero.
struct StageConfig {
  int64_t num_modules = 0;
  int64_t num_branches = 0;
  std::vector<int64_t> num_blocks;
  std::vector<double> num_channels;
  BlockKind block = BlockKind::kBasic;
};

struct NetConfig {
  StageConfig stages[3];  // STAGE2, STAGE3, STAGE4
  int64_t num_joints = 0;
  int64_t final_conv_kernel = 1;
};

// Upper bounds of the configuration's numbers: generous for any network of this family,
// small enough that a hostile file cannot make the build exhaust memory.
inline constexpr int64_t kMaxModules = 64;
inline constexpr int64_t kMaxBranches = 8;
inline constexpr int64_t kMaxBlocks = 64;
inline constexpr double kMaxChannels = 4096;
inline constexpr int64_t kMaxJoints = 1024;
inline constexpr int64_t kMaxKernel = 15;
// Bound on the number of weights the whole network may hold (4 GiB of float32).
inline constexpr double kMaxWeights = 1.0e9;

// The per-branch list check of a multi-resolution module: the first list whose length
// differs from num_branches is logged at error level and raised as ValueError
// "NUM_BRANCHES(n) <> NUM_BLOCKS(m)" (then NUM_CHANNELS, NUM_INCHANNELS).
void CheckBranches(int64_t num_branches, size_t num_blocks, size_t num_channels,
                   size_t num_inchannels);

// Bounds of one stage (after CheckBranches passed): ValueError naming the stage
// ("STAGE2") and the offending key. Throws before anything is allocated.
void CheckStageBounds(const StageConfig& stage, const std::string& stage_name);

// Bounds of the head settings and of the network as a whole (stage 4 must have four
// branches; the estimated weight count must stay under kMaxWeights). ValueError.
void CheckNetBounds(const NetConfig& config);

// A channel count or block count that a builder called by the host sizes layers with:
// ValueError "<what> must be between 1 and <max>" outside that range.
void CheckLayerSize(int64_t value, int64_t max, const std::string& what);

// Truncation toward zero of a channel count, as the layers are sized.
int64_t ChannelInt(double channels);

}  // namespace mivra

/*
 * Refuses a network configuration with a ValueError before layers are sized from its numbers. The
 * stage checks are meant to run first, list lengths in CheckBranches and then the range of the
 * entries in CheckStageBounds; CheckNetBounds follows and estimates the weight count of the whole
 * network from the same lists. The estimate runs in double, so a large product cannot wrap round
 * as an integer would. The functions share no state.
 */
#include "mivra/network/config.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {

int64_t Expansion(BlockKind kind) { return kind == BlockKind::kBottleneck ? 4 : 1; }

// The cast is undefined for NaN and for values beyond int64_t, so a count must be within bounds
// before it gets here; 48.9 gives 48.
int64_t ChannelInt(double channels) { return static_cast<int64_t>(std::trunc(channels)); }

void CheckBranches(int64_t num_branches, size_t num_blocks, size_t num_channels,
                   size_t num_inchannels) {
  struct Test {
    const char* key;
    size_t length;
  };
  for (Test t : {Test{"NUM_BLOCKS", num_blocks}, Test{"NUM_CHANNELS", num_channels},
                 Test{"NUM_INCHANNELS", num_inchannels}}) {
    // The length is compared as a signed number, so a negative branch count matches no list and is
    // refused here.
    if (num_branches != static_cast<int64_t>(t.length)) {
      std::ostringstream message;
      message << "NUM_BRANCHES(" << num_branches << ") <> " << t.key << "(" << t.length << ")";
      Log(LogLevel::kError, message.str());
      throw ValueError(message.str());
    }
  }
}

namespace {

[[noreturn]] void Refuse(const std::string& where, const std::string& key,
                         const std::string& rule) {
  throw ValueError("network configuration: " + where + " " + key + " " + rule);
}

}  // namespace

void CheckLayerSize(int64_t value, int64_t max, const std::string& what) {
  if (value < 1 || value > max) {
    throw ValueError(what + " must be between 1 and " + std::to_string(max));
  }
}

void CheckStageBounds(const StageConfig& stage, const std::string& stage_name) {
  if (stage.num_modules > kMaxModules) {
    Refuse(stage_name, "NUM_MODULES", "must be at most " + std::to_string(kMaxModules));
  }
  if (stage.num_branches < 1 || stage.num_branches > kMaxBranches) {
    Refuse(stage_name, "NUM_BRANCHES", "must be between 1 and " + std::to_string(kMaxBranches));
  }
  for (int64_t blocks : stage.num_blocks) {
    if (blocks > kMaxBlocks) {
      Refuse(stage_name, "NUM_BLOCKS", "entries must be at most " + std::to_string(kMaxBlocks));
    }
  }
  const double expansion = static_cast<double>(Expansion(stage.block));
  // The limit is on output channels: the widest bottleneck entry is 1024 (1024 * 4 = 4096), while
  // a basic block may have 4096.
  for (double channels : stage.num_channels) {
    // NaN fails the first test as well.
    if (!(channels >= 1.0) || channels * expansion > kMaxChannels) {
      Refuse(stage_name, "NUM_CHANNELS",
             "entries must be positive and give at most " +
                 std::to_string(static_cast<int64_t>(kMaxChannels)) + " channels");
    }
  }
}

namespace {

// Weights of one residual block of width `planes` reading `in` channels.
double BlockWeights(BlockKind kind, double in, double planes) {
  // Counts the kernels of the block's convolutions: 1x1, 3x3 and 1x1 for a bottleneck, two 3x3 for
  // a basic block. A bottleneck with in = 256 and planes = 64 gives 16384 + 36864 + 16384, no
  // shortcut because out is 256 too, and 1280 for the normalisations: 70912.
  const double out = planes * static_cast<double>(Expansion(kind));
  double w = kind == BlockKind::kBottleneck ? in * planes + 9 * planes * planes + planes * out
                                            : 9 * in * planes + 9 * planes * planes;
  if (in != out) w += in * out;
  return w + 4 * (planes + out);
}

}  // namespace

void CheckNetBounds(const NetConfig& config) {
  if (config.num_joints < 1 || config.num_joints > kMaxJoints) {
    Refuse("MODEL", "NUM_JOINTS", "must be between 1 and " + std::to_string(kMaxJoints));
  }
  if (config.final_conv_kernel < 1 || config.final_conv_kernel > kMaxKernel) {
    Refuse("MODEL.EXTRA", "FINAL_CONV_KERNEL",
           "must be between 1 and " + std::to_string(kMaxKernel));
  }
  if (config.stages[2].num_branches != 4) {
    Refuse("STAGE4", "NUM_BRANCHES", "must be 4: the head merges exactly four branches");
  }
  // An estimate of the weight count, from the stage settings alone, before allocation.
  double weights = 0;
  for (const StageConfig& stage : config.stages) {
    const double expansion = static_cast<double>(Expansion(stage.block));
    double widest = 0;
    double per_module = 0;
    for (size_t b = 0; b < stage.num_channels.size(); ++b) {
      const double planes = stage.num_channels[b];
      const double out = planes * expansion;
      widest = std::max(widest, out);
      // A missing or non-positive block count is taken as 1, since MakeOneBranch builds the first
      // block in any case.
      const int64_t given = b < stage.num_blocks.size() ? stage.num_blocks[b] : 1;
      const double blocks = static_cast<double>(std::max<int64_t>(1, given));
      per_module += blocks * BlockWeights(stage.block, out, planes);
    }
    const double n = static_cast<double>(stage.num_branches);
    // With 4 branches and a widest of 256 this adds 64 * 9 * 65536, about 37.7 million weights per
    // module.
    per_module += n * n * n * 9 * widest * widest;  // fuse layers, at most n steps each
    weights += static_cast<double>(std::max<int64_t>(0, stage.num_modules)) * per_module;
    weights += n * 9 * widest * widest;  // transition
  }
  // Basic branches of 32, 64, 128 and 256 channels and the 64 of the skip copy give 544, so the
  // head's first convolution counts 544 * 544.
  double head = kStemChannels;
  for (double c : config.stages[2].num_channels) {
    head += c * static_cast<double>(Expansion(config.stages[2].block));
  }
  weights += head * head + head * static_cast<double>(config.num_joints) *
                               static_cast<double>(config.final_conv_kernel *
                                                   config.final_conv_kernel);
  if (weights > kMaxWeights) {
    Refuse("MODEL", "configuration", "describes a network too large to build");
  }
}

}  // namespace mivra

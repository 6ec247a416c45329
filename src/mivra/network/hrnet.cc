/*
 * Builds the keypoint network from a NetConfig and runs its forward pass. Images go through a stem
 * and a first layer, then three times through a transition, which adds or adapts branches of
 * different resolution, and a stage, whose modules run each branch and fuse them with one another.
 * The head joins the last stage's four branches with a copy of the stem's first output and turns
 * them into one map per joint. Channel widths pass from builder to builder in lists that the
 * modules update, so the building order matters. Convolutions go through ConvBnRelu, which may
 * split them into bands.
 */
#include "mivra/network/hrnet.h"

#include <torch/nn/functional/upsampling.h>
#include <torch/nn/init.h>
#include <torch/utils.h>

#include <algorithm>

#include "mivra/network/banded.h"
#include "mivra/network/torch_fork.h"
#include "mivra/util/errors.h"
#include "mivra/util/interruption.h"

namespace mivra {

namespace nn = torch::nn;

torch::Tensor Sequence::forward(torch::Tensor x) { return ForwardRange(std::move(x), 0, size()); }

torch::Tensor Sequence::ForwardRange(torch::Tensor x, size_t begin, size_t end) {
  // Each input is released as soon as its layer is done: the head's maps are large. Between
  // layers the host may stop the call (Ctrl-C). In bands, a convolution takes the batch
  // normalisation and the ReLU after it into its bands.
  end = std::min(end, steps_.size());
  // Outside bands each layer runs as its own step. In bands one turn may consume up to three
  // layers, and none at or past `end`: a range that stops after a convolution leaves the next
  // normalisation alone.
  for (size_t i = begin; i < end; ++i) {
    CheckInterruption();
    auto* conv = BandsActive() ? layers_[i]->as<nn::Conv2dImpl>() : nullptr;
    if (conv == nullptr) {
      x = steps_[i](std::move(x));
      continue;
    }
    auto* bn = i + 1 < end ? layers_[i + 1]->as<nn::BatchNorm2dImpl>() : nullptr;
    // A ReLU is taken along only behind a batch normalisation; one directly after a convolution
    // runs as a step of its own on the next turn.
    const bool relu = bn != nullptr && i + 2 < end && layers_[i + 2]->as<nn::ReLUImpl>() != nullptr;
    x = ConvBnRelu(*conv, bn, relu, x);
    // The loop's own ++i counts the convolution, so only the layers folded into it are skipped
    // here: from i = 0, convolution, normalisation and ReLU lead to i = 3.
    i += bn == nullptr ? 0 : (relu ? 2 : 1);
  }
  return x;
}

// Padding 1 keeps the size at stride 1 and halves an even one at stride 2 (64 rows give 32). There
// is no bias because the batch normalisation that follows adds an offset of its own.
nn::Conv2d Conv3x3(int64_t in_planes, int64_t out_planes, int64_t stride) {
  return nn::Conv2d(
      nn::Conv2dOptions(in_planes, out_planes, 3).stride(stride).padding(1).bias(false));
}

nn::BatchNorm2d BatchNorm(int64_t channels) {
  return nn::BatchNorm2d(nn::BatchNorm2dOptions(channels).momentum(kBnMomentum));
}

namespace {

nn::Conv2d Conv(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding,
                bool bias = false) {
  return nn::Conv2d(
      nn::Conv2dOptions(in, out, kernel).stride(stride).padding(padding).bias(bias));
}

}  // namespace

// The ReLU overwrites its input, so it may only be given a tensor that nobody reads afterwards.
nn::ReLU InplaceRelu() { return nn::ReLU(nn::ReLUOptions().inplace(true)); }

// The 1x1 convolution without padding gives the same height and width as a padded 3x3 one of equal
// stride (65 rows give 33 with both at stride 2), so the result can be added to the block's main
// path.
std::shared_ptr<Sequence> Shortcut(int64_t in, int64_t out, int64_t stride) {
  auto seq = std::make_shared<Sequence>();
  seq->Add(Conv(in, out, 1, stride, 0).ptr());
  seq->Add(BatchNorm(out).ptr());
  return seq;
}

// Only the first convolution has the stride. The registered names become part of the parameter
// keys ("conv1.weight"), so renaming one breaks the loading of saved weights. The body tests the
// member downsample_, since the argument has already been moved from.
BasicBlock::BasicBlock(int64_t inplanes, int64_t planes, int64_t stride,
                       std::shared_ptr<TensorModule> downsample)
    : TensorModule("BasicBlock"), downsample_(std::move(downsample)), stride_(stride) {
  conv1_ = register_module("conv1", Conv3x3(inplanes, planes, stride));
  bn1_ = register_module("bn1", BatchNorm(planes));
  relu_ = register_module("relu", InplaceRelu());
  conv2_ = register_module("conv2", Conv3x3(planes, planes));
  bn2_ = register_module("bn2", BatchNorm(planes));
  if (downsample_) register_module("downsample", downsample_);
}

torch::Tensor BasicBlock::forward(torch::Tensor x) {
  torch::Tensor out = ConvBnRelu(*conv1_, bn1_.get(), true, x);
  out = ConvBnRelu(*conv2_, bn2_.get(), false, out);
  // Without a shortcut the block's input itself is added, so x must still hold its values here;
  // the convolutions above write to tensors of their own. AddRelu then overwrites `out`, never x.
  torch::Tensor identity = downsample_ ? downsample_->forward(x) : x;
  AddRelu(out, identity);
  return out;
}

Bottleneck::Bottleneck(int64_t inplanes, int64_t planes, int64_t stride,
                       std::shared_ptr<TensorModule> downsample)
    : TensorModule("Bottleneck"), downsample_(std::move(downsample)), stride_(stride) {
  // The block narrows, filters and widens again: planes = 64 works on 64 channels and puts out
  // 256. The stride sits on the 3x3 convolution in the middle, so the 1x1 convolutions skip no
  // pixels.
  const int64_t out_channels = planes * kExpansion;
  conv1_ = register_module("conv1", Conv(inplanes, planes, 1, 1, 0));
  bn1_ = register_module("bn1", BatchNorm(planes));
  conv2_ = register_module("conv2", Conv(planes, planes, 3, stride, 1));
  bn2_ = register_module("bn2", BatchNorm(planes));
  conv3_ = register_module("conv3", Conv(planes, out_channels, 1, 1, 0));
  bn3_ = register_module("bn3", BatchNorm(out_channels));
  relu_ = register_module("relu", InplaceRelu());
  if (downsample_) register_module("downsample", downsample_);
}

torch::Tensor Bottleneck::forward(torch::Tensor x) {
  torch::Tensor out = ConvBnRelu(*conv1_, bn1_.get(), true, x);
  out = ConvBnRelu(*conv2_, bn2_.get(), true, out);
  out = ConvBnRelu(*conv3_, bn3_.get(), false, out);
  torch::Tensor identity = downsample_ ? downsample_->forward(x) : x;
  AddRelu(out, identity);
  return out;
}

// The block puts out planes * Expansion(kind) channels. The caller must pass a downsample whenever
// that differs from inplanes or the stride is not 1, or the addition at the block's end gets
// tensors of different shapes.
std::shared_ptr<TensorModule> MakeBlock(BlockKind kind, int64_t inplanes, int64_t planes,
                                        int64_t stride, std::shared_ptr<TensorModule> downsample) {
  if (kind == BlockKind::kBottleneck) {
    return std::make_shared<Bottleneck>(inplanes, planes, stride, std::move(downsample));
  }
  return std::make_shared<BasicBlock>(inplanes, planes, stride, std::move(downsample));
}

// ---------------------------------------------------------------------------------------
// High-resolution module

HighResolutionModule::HighResolutionModule(int64_t num_branches, BlockKind block,
                                           const std::vector<int64_t>& num_blocks,
                                           std::vector<double>& num_inchannels,
                                           const std::vector<double>& num_channels,
                                           bool multi_scale_output)
    : torch::nn::Module("HighResolutionModule"),
      num_branches_(num_branches),
      multi_scale_output_(multi_scale_output) {
  // Must come first: the loop below indexes num_blocks and num_channels up to num_branches without
  // a check of its own.
  CheckBranches(num_branches, num_blocks.size(), num_channels.size(), num_inchannels.size());
  // MakeOneBranch updates this copy to the widths the branches put out. The caller's list is
  // overwritten only at the end, so an exception on the way leaves it as it was.
  num_inchannels_ = num_inchannels;
  branches_ = std::make_shared<BranchList>();
  for (size_t b = 0; b < static_cast<size_t>(num_branches); ++b) {
    branches_->Append(MakeOneBranch(b, block, num_blocks[b], num_channels[b]));
  }
  // Has to follow the branches: the fuse layers connect branch outputs, whose widths are in
  // num_inchannels_ only now.
  fuse_layers_ = MakeFuseLayers(num_branches, num_inchannels_, multi_scale_output);
  relu_ = InplaceRelu();
  RegisterLayers();
  num_inchannels = num_inchannels_;
}

// Takes over layers that were built elsewhere and does not examine them. Fits tests the conditions
// under which forward can use such parts.
HighResolutionModule::HighResolutionModule(int64_t num_branches, bool multi_scale_output,
                                           std::shared_ptr<BranchList> branches,
                                           std::shared_ptr<FuseRows> fuse_layers, nn::ReLU relu)
    : torch::nn::Module("HighResolutionModule"),
      num_branches_(num_branches),
      multi_scale_output_(multi_scale_output),
      branches_(std::move(branches)),
      fuse_layers_(std::move(fuse_layers)),
      relu_(std::move(relu)) {
  RegisterLayers();
}

void HighResolutionModule::RegisterLayers() {
  register_module("branches", branches_);
  // A single branch has nothing to fuse and no fuse layers, so this child is then absent.
  if (fuse_layers_) register_module("fuse_layers", fuse_layers_);
  register_module("relu", relu_);
}

// Mirrors what forward touches: the first n branches and, with more than one branch, the slots of
// each fuse row up to n. The slot on the diagonal may be empty because forward adds that branch as
// it is. Lists longer than n are accepted. A change to the loops in forward needs the same change
// here.
bool HighResolutionModule::Fits(int64_t num_branches, const BranchList* branches,
                                const FuseRows* fuse_layers) {
  if (num_branches < 1 || !branches || branches->size() < static_cast<size_t>(num_branches)) {
    return false;
  }
  const size_t n = static_cast<size_t>(num_branches);
  for (size_t b = 0; b < n; ++b) {
    if (!branches->at(b)) return false;
  }
  if (n == 1) return true;
  if (!fuse_layers) return false;
  for (size_t i = 0; i < fuse_layers->size(); ++i) {
    const auto& row = fuse_layers->at(i);
    if (!row || row->size() < n) return false;
    for (size_t j = 0; j < n; ++j) {
      if (j != i && !row->at(j)) return false;
    }
  }
  return true;
}

std::shared_ptr<Sequence> HighResolutionModule::MakeOneBranch(size_t branch, BlockKind block,
                                                              int64_t num_blocks,
                                                              double num_channels) {
  const int64_t expansion = Expansion(block);
  const int64_t in_channels = ChannelInt(num_inchannels_[branch]);
  const int64_t out_channels = ChannelInt(num_channels * static_cast<double>(expansion));
  const int64_t planes = ChannelInt(num_channels);
  std::shared_ptr<TensorModule> shortcut;
  // Only the first block can change the width, so it alone may need a shortcut. A basic branch
  // that gets 256 channels and has a width of 32 needs one; a branch that gets 32 does not.
  if (in_channels != out_channels) shortcut = Shortcut(in_channels, out_channels, 1);
  auto seq = std::make_shared<Sequence>();
  seq->Add(MakeBlock(block, in_channels, planes, 1, shortcut));
  // Recorded for the fuse layers and, through the caller's list, for the next module, whose first
  // block then sees equal widths and needs no shortcut.
  num_inchannels_[branch] = static_cast<double>(out_channels);
  for (int64_t k = 1; k < num_blocks; ++k) seq->Add(MakeBlock(block, out_channels, planes));
  return seq;
}

// Slot j of row i brings branch j to the width of branch i, and to its size where j is finer. A
// coarser branch gets only a 1x1 convolution here; forward enlarges it. With a single output just
// row 0 is built, so only the finest branch comes out.
std::shared_ptr<FuseRows> MakeFuseLayers(int64_t num_branches,
                                         const std::vector<double>& num_inchannels,
                                         bool multi_scale_output) {
  if (num_branches == 1) return nullptr;
  const size_t n = static_cast<size_t>(num_branches);
  const size_t outputs = multi_scale_output ? n : 1;
  auto rows = std::make_shared<FuseRows>();
  for (size_t i = 0; i < outputs; ++i) {
    auto row = std::make_shared<SlotList<Sequence>>();
    const int64_t ci = ChannelInt(num_inchannels.at(i));
    for (size_t j = 0; j < n; ++j) {
      const int64_t cj = ChannelInt(num_inchannels.at(j));
      if (j > i) {
        auto seq = std::make_shared<Sequence>();
        seq->Add(Conv(cj, ci, 1, 1, 0).ptr());
        seq->Add(BatchNorm(ci).ptr());
        row->Append(seq);
      } else if (j == i) {
        row->Append(nullptr);
      } else {
        auto steps = std::make_shared<Sequence>();
        // One convolution of stride 2 per level between the branches. For widths 32, 64 and 128,
        // row 2 slot 0 is 32 to 32 with a ReLU, then 32 to 128 without: the last step leaves the
        // ReLU to the fused sum.
        for (size_t k = 0; k < i - j; ++k) {
          auto step = std::make_shared<Sequence>();
          const bool last = k == i - j - 1;
          const int64_t out = last ? ci : cj;
          step->Add(Conv(cj, out, 3, 2, 1).ptr());
          step->Add(BatchNorm(out).ptr());
          if (!last) step->Add(InplaceRelu().ptr());
          steps->Add(step);
        }
        row->Append(steps);
      }
    }
    rows->Append(row);
  }
  return rows;
}

std::vector<torch::Tensor> HighResolutionModule::forward(std::vector<torch::Tensor>& x) {
  // One branch has no fuse layers (fuse_layers_ is null), so forward has to return before the
  // loops below.
  if (num_branches_ == 1) return {branches_->at(0)->forward(x.at(0))};
  const size_t n = static_cast<size_t>(num_branches_);
  // Every branch runs before any fusing, since each row reads all of them. The results replace the
  // caller's tensors in x.
  for (size_t i = 0; i < n; ++i) x.at(i) = branches_->at(i)->forward(x.at(i));
  std::vector<torch::Tensor> fused;
  for (size_t i = 0; i < fuse_layers_->size(); ++i) {
    CheckInterruption();
    const auto& row = fuse_layers_->at(i);
    torch::Tensor y = i == 0 ? x[0] : row->at(0)->forward(x[0]);
    for (size_t j = 1; j < n; ++j) {
      if (j == i) {
        // Adds into a new tensor: in row 0, y starts as x[0] itself, which the later rows still
        // read, so an in-place addition would spoil their input.
        y = y + x[j];
      } else if (j > i) {
        const int64_t height = x[i].size(2);
        const int64_t width = x[i].size(3);
        // The target size is taken from branch i rather than from a factor, so odd sizes fit as
        // well: 33 rows halve to 17, and a doubling would give 34.
        y = y + nn::functional::interpolate(
                    row->at(j)->forward(x[j]),
                    nn::functional::InterpolateFuncOptions()
                        .size(std::vector<int64_t>{height, width})
                        .mode(torch::kBilinear)
                        .align_corners(false));
      } else {
        y = y + row->at(j)->forward(x[j]);
      }
    }
    // The in-place ReLU is harmless to x: with at least two branches, y is by now the result of an
    // addition.
    fused.push_back(relu_(y));
  }
  return fused;
}

void Stage::Add(std::shared_ptr<HighResolutionModule> unit) {
  // The name is the unit's index ("0", "1", ...), so it has to be taken before push_back makes the
  // list longer.
  register_module(std::to_string(units_.size()), unit);
  units_.push_back(std::move(unit));
}

std::vector<torch::Tensor> Stage::forward(std::vector<torch::Tensor> x) {
  for (auto& unit : units_) x = unit->forward(x);
  return x;
}

// ---------------------------------------------------------------------------------------
// Builders

std::shared_ptr<Sequence> MakeLayer(BlockKind block, int64_t inplanes, int64_t planes,
                                    int64_t blocks, int64_t stride) {
  // For the bottleneck layer of BuildLayers, 64 * 4 = 256 differs from the 64 channels coming in,
  // so the first block gets a shortcut; the later ones go from 256 to 256 without. At least one
  // block is built, even when `blocks` is below 1.
  const int64_t out_channels = planes * Expansion(block);
  std::shared_ptr<TensorModule> downsample;
  if (stride != 1 || inplanes != out_channels) {
    downsample = Shortcut(inplanes, out_channels, stride);
  }
  auto seq = std::make_shared<Sequence>();
  seq->Add(MakeBlock(block, inplanes, planes, stride, downsample));
  for (int64_t k = 1; k < blocks; ++k) seq->Add(MakeBlock(block, out_channels, planes));
  return seq;
}

std::shared_ptr<SlotList<Sequence>> MakeTransitionLayer(const std::vector<double>& pre,
                                                        const std::vector<double>& cur) {
  auto layers = std::make_shared<SlotList<Sequence>>();
  for (size_t i = 0; i < cur.size(); ++i) {
    // A branch that existed before gets a convolution only if its width changes. An empty slot
    // tells the network's forward to pass that branch on unchanged.
    if (i < pre.size()) {
      if (pre[i] != cur[i]) {
        auto seq = std::make_shared<Sequence>();
        const int64_t out = ChannelInt(cur[i]);
        seq->Add(Conv(ChannelInt(pre[i]), out, 3, 1, 1).ptr());
        seq->Add(BatchNorm(out).ptr());
        seq->Add(InplaceRelu().ptr());
        layers->Append(seq);
      } else {
        layers->Append(nullptr);
      }
      continue;
    }
    // pre.back() on an empty list would be undefined behaviour.
    if (pre.empty()) throw ValueError("a transition needs at least one previous branch");
    auto links = std::make_shared<Sequence>();
    const int64_t in = ChannelInt(pre.back());
    // A new branch starts from the last previous one and halves it once per missing level. With
    // two previous branches, i = 2 gives one link and i = 3 two, of which only the last changes
    // the width.
    for (size_t j = 0; j < i + 1 - pre.size(); ++j) {
      const int64_t out = j == i - pre.size() ? ChannelInt(cur[i]) : in;
      auto link = std::make_shared<Sequence>();
      link->Add(Conv(in, out, 3, 2, 1).ptr());
      link->Add(BatchNorm(out).ptr());
      link->Add(InplaceRelu().ptr());
      links->Add(link);
    }
    layers->Append(links);
  }
  return layers;
}

std::shared_ptr<Stage> MakeStage(const StageConfig& stage, std::vector<double>& num_inchannels,
                                 bool multi_scale_output) {
  auto units = std::make_shared<Stage>();
  for (int64_t i = 0; i < stage.num_modules; ++i) {
    // Only the last module may drop the coarser outputs; every earlier one must hand all its
    // branches to the module after it. num_inchannels likewise goes from module to module and ends
    // as the stage's output widths.
    const bool reset_multi_scale_output = multi_scale_output || i != stage.num_modules - 1;
    units->Add(std::make_shared<HighResolutionModule>(stage.num_branches, stage.block,
                                                      stage.num_blocks, num_inchannels,
                                                      stage.num_channels,
                                                      reset_multi_scale_output));
  }
  return units;
}

// ---------------------------------------------------------------------------------------
// The network

void NetLayers::MakeStem() {
  // Each of the two convolutions halves the size: an image of 256 x 192 becomes 128 x 96 and then
  // 64 x 48. The skip copy is taken at the first of these sizes.
  conv1 = Conv(3, kStemChannels, 3, 2, 1);
  bn1 = BatchNorm(kStemChannels);
  conv2 = Conv(kStemChannels, kStemChannels, 3, 2, 1);
  bn2 = BatchNorm(kStemChannels);
  relu = InplaceRelu();
}

void NetLayers::MakeHead(int64_t head_channels, const NetConfig& config) {
  upsample = nn::Upsample(
      nn::UpsampleOptions().scale_factor(std::vector<double>{2.0, 2.0}).mode(torch::kNearest));
  // The positions are fixed: the network's forward looks for the normalisation at 1 and the
  // activation at the end, and SetHeadActivation replaces slot 4. The final convolution has no
  // padding, so a kernel of 3 makes the maps two rows and two columns smaller.
  auto inner = std::make_shared<Sequence>();
  inner->Add(Conv(head_channels, head_channels, 1, 1, 0, /*bias=*/true).ptr());
  inner->Add(BatchNorm(head_channels).ptr());
  inner->Add(InplaceRelu().ptr());
  inner->Add(
      Conv(head_channels, config.num_joints, config.final_conv_kernel, 1, 0, /*bias=*/true).ptr());
  inner->Add(nn::Softmax(nn::SoftmaxOptions(1)).ptr());
  head = std::make_shared<Sequence>();
  // The extra level puts an index into the parameter keys ("head.0.0.weight"), and head_inner
  // expects the inner sequence in slot 0.
  head->Add(inner);
}

namespace {

// The layers in the constructor's order: stem, layer1, each transition and its stage, head.
NetLayers BuildLayers(const NetConfig& config) {
  NetLayers layers;
  layers.MakeStem();
  layers.layer1 = MakeLayer(BlockKind::kBottleneck, 64, 64, 4);
  std::vector<double> previous = {256.0};
  for (int s = 0; s < 3; ++s) {
    const StageConfig& stage = config.stages[s];
    std::vector<double> channels;
    for (double c : stage.num_channels) {
      channels.push_back(c * static_cast<double>(Expansion(stage.block)));
    }
    // The transition needs the widths the stage is to receive, so it is built before MakeStage,
    // which overwrites `channels` with the widths the stage puts out. These feed the next
    // transition and, after the last stage, the head.
    layers.transitions[s] = MakeTransitionLayer(previous, channels);
    layers.stages[s] = MakeStage(stage, channels);
    previous = channels;
  }
  double sum = 0;
  for (double c : previous) sum += c;
  layers.MakeHead(ChannelInt(sum + static_cast<double>(kStemChannels)), config);
  return layers;
}

}  // namespace

HighResolutionNet::HighResolutionNet(const NetConfig& config)
    : HighResolutionNet(config, BuildLayers(config)) {}

HighResolutionNet::HighResolutionNet(const NetConfig& config, NetLayers layers)
    : torch::nn::Module("HighResolutionNet"), config_(config), layers_(std::move(layers)) {
  register_module("conv1", layers_.conv1);
  register_module("bn1", layers_.bn1);
  register_module("conv2", layers_.conv2);
  register_module("bn2", layers_.bn2);
  register_module("relu", layers_.relu);
  register_module("layer1", layers_.layer1);
  for (int s = 0; s < 3; ++s) {
    // Transitions count from 1 and stages from 2, as index s = 0 holds "transition1" and "stage2".
    // These names too are prefixes of the parameter keys.
    register_module("transition" + std::to_string(s + 1), layers_.transitions[s]);
    register_module("stage" + std::to_string(s + 2), layers_.stages[s]);
  }
  register_module("upsample", layers_.upsample);
  register_module("head", layers_.head);
}

std::shared_ptr<Sequence> HighResolutionNet::head_inner() const {
  // The cast gives null if slot 0 holds another kind of module; the callers use the result without
  // a test and depend on MakeHead's layout.
  return std::dynamic_pointer_cast<Sequence>(layers_.head->at(0));
}

torch::Tensor HighResolutionNet::forward(torch::Tensor x) {
  EnterTorchWork();
  NetLayers& l = layers_;
  CheckInterruption();
  // Runs without its normalisation and ReLU because the skip copy is the bare output of this
  // convolution.
  x = ConvBnRelu(*l.conv1, nullptr, false, x);
  torch::Tensor x_skip;
  // Statistics taken from the batch depend on all its rows and samples, so bands would each
  // compute different ones; the normalisation then runs over the whole tensor.
  if (l.bn1->is_training() || !l.bn1->options.track_running_stats()) {  // the batch's statistics
    x_skip = x.clone();
    x = l.relu(l.bn1(x));
  } else {
    x_skip = MapRows("skip copy", {}, {x}, {1}, 1, [](const auto& v) { return v[0].clone(); });
    x = MapRows("stem normalisation", {l.bn1.get(), l.relu.get()}, {x}, {1}, 1,
                [&l](const auto& v) { return l.relu(l.bn1(v[0])); });
  }
  CheckInterruption();
  x = ConvBnRelu(*l.conv2, l.bn2.get(), true, x);
  x = l.layer1->forward(x);

  std::vector<torch::Tensor> y_list;
  for (int s = 0; s < 3; ++s) {
    const auto& transition = l.transitions[s];
    std::vector<torch::Tensor> x_list;
    for (int64_t i = 0; i < config_.stages[s].num_branches; ++i) {
      const auto& entry = transition->at(static_cast<size_t>(i));
      // Before the first stage there is just one tensor, so every branch starts from it. Later an
      // empty slot passes on the previous stage's branch i, and a new branch is made from the
      // last, coarsest output.
      if (s == 0) {
        x_list.push_back(entry ? entry->forward(x) : x);
      } else {
        x_list.push_back(entry ? entry->forward(y_list.back()) : y_list.at(static_cast<size_t>(i)));
      }
    }
    y_list = l.stages[s]->forward(std::move(x_list));
  }

  // The coarser branches are enlarged to the size of the finest, since concatenation along the
  // channels needs equal heights and widths.
  const int64_t height = y_list.at(0).size(2);
  const int64_t width = y_list.at(0).size(3);
  std::vector<torch::Tensor> merged = {y_list[0]};
  for (size_t b = 1; b < 4; ++b) {
    merged.push_back(nn::functional::interpolate(
        y_list.at(b), nn::functional::InterpolateFuncOptions()
                          .size(std::vector<int64_t>{height, width})
                          .mode(torch::kBilinear)
                          .align_corners(false)));
  }
  x = torch::cat(merged, 1);
  // Both lists hold references to the branch tensors, so both must be emptied for the memory to be
  // released before the head allocates its large maps.
  merged.clear();
  y_list.clear();
  // The head step: double the fused features, join the stem's skip copy, apply the head.
  CheckInterruption();
  const std::shared_ptr<Sequence> inner = head_inner();
  auto* head_bn = inner->at(1)->as<nn::BatchNorm2dImpl>();
  // Bands need a head whose output rows depend on their own input rows alone. A kernel above 1
  // reads neighbouring rows, and batch statistics read them all; these cases, and a slot 1 that is
  // no batch normalisation, run whole.
  if (config_.final_conv_kernel != 1 || head_bn == nullptr || head_bn->is_training() ||
      !head_bn->options.track_running_stats()) {
    return l.head->forward(torch::cat({l.upsample(x), x_skip}, 1));
  }
  // Every step of the head before its activation is per pixel: bands of the fused rows and
  // the skip copy's twice as many make the maps' rows. The activation runs whole as the
  // plain pass runs it: the softmax over channels gives other bits when split otherwise.
  const size_t last = inner->size() - 1;
  const auto per_pixel = [&](const std::vector<torch::Tensor>& v) {
    return inner->ForwardRange(torch::cat({l.upsample(v[0]), v[1]}, 1), 0, last);
  };
  // Has to name every module that per_pixel applies, because the check of the bands is keyed by
  // them: the upsampling and all of the inner sequence but its activation.
  StepModules modules = {l.upsample.get()};
  for (size_t i = 0; i < last; ++i) modules.push_back(inner->at(i).get());
  // The skip copy has twice the rows of the fused features, hence scales 1 and 2: fused rows 0 to
  // 8 and skip rows 0 to 16 give rows 0 to 16 of the maps.
  torch::Tensor logits = MapRows("head", modules, {x, x_skip}, {1, 2}, 2, per_pixel);
  // Nothing below reads these two, so their memory is given back before the activation allocates
  // its output.
  x = torch::Tensor();
  x_skip = torch::Tensor();
  CheckInterruption();
  // The lambda gives `logits` away, so it can run only once.
  return PlainStep([&] { return inner->ForwardRange(std::move(logits), last, last + 1); });
}

void HighResolutionNet::InitWeights() {
  // Autograd refuses in-place changes of leaf parameters that require gradients, so recording is
  // off while they are filled.
  torch::NoGradGuard no_grad;
  for (const auto& module : modules(/*include_self=*/true)) {
    if (auto* conv = module->as<nn::Conv2d>()) {
      // The standard deviation is sqrt(2 / fan_out): a 3x3 kernel with 64 outputs has a fan-out of
      // 576, which gives about 0.059. The biases of the head's convolutions keep libtorch's
      // default values.
      nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
    } else if (auto* bn = module->as<nn::BatchNorm2d>()) {
      nn::init::constant_(bn->weight, 1.0);
      nn::init::constant_(bn->bias, 0.0);
    }
  }
}

void HighResolutionNet::SetHeadActivation(HeadActivation activation) {
  if (activation == HeadActivation::kSigmoid) {
    // Sigmoid treats each value alone, while softmax over dimension 1 makes the joints' values at
    // a pixel sum to 1. Neither has parameters, so the keys of saved weights stay the same.
    head_inner()->Replace(4, nn::Sigmoid().ptr());
  } else {
    head_inner()->Replace(4, nn::Softmax(nn::SoftmaxOptions(1)).ptr());
  }
}

std::shared_ptr<HighResolutionNet> MakeNetwork(const NetConfig& config,
                                               HeadActivation activation) {
  // The layers are allocated here, so `config` must have passed the bounds of config.cc before.
  // The head is built with softmax, which is why only another activation needs a replacement.
  auto net = std::make_shared<HighResolutionNet>(config);
  net->InitWeights();
  if (activation != HeadActivation::kSoftmax) net->SetHeadActivation(activation);
  return net;
}

}  // namespace mivra

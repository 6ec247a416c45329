// The keypoint heatmap network and its building blocks, as libtorch modules.
//
// Every child is registered under the attribute name or container position that the
// weight file uses ("conv1", "layer1.0.conv1", "transition1.1.0.0", "head.0.3", ...), so a
// module's state dict keys are exactly the weight file's names. Containers keep empty
// positions: an empty slot holds no weights, and the next entry keeps its own index.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/upsampling.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "mivra/network/config.h"

namespace mivra {

// A module that maps one tensor to one tensor.
class TensorModule : public torch::nn::Module {
 public:
  using torch::nn::Module::Module;
  virtual torch::Tensor forward(torch::Tensor x) = 0;
};

// `conv`'s forward on `x` with the kernel libtorch picks at its default thread count, whatever
// the calling thread's count is: one thread sends a small 1x1 convolution to the generic
// im2col-and-BLAS path, a different kernel (other last bits, and many times slower with the
// reference BLAS) from the oneDNN one it runs on more threads. Every convolution of the
// network goes through here, so its maps are the same at every thread count.
torch::Tensor Convolve(torch::nn::Conv2dImpl& conv, const torch::Tensor& x);

// Ordered children at positions "0", "1", ..., applied one after the other.
class Sequence : public TensorModule {
 public:
  Sequence() : TensorModule("Sequential") {}
  // Appends a layer at the next position. M is a torch layer or a TensorModule.
  template <typename M>
  void Add(std::shared_ptr<M> layer) {
    register_module(std::to_string(layers_.size()), layer);
    layers_.push_back(layer);
    steps_.push_back(Step(layer));
  }
  // Replaces the layer at `position` (same name, new module).
  template <typename M>
  void Replace(size_t position, std::shared_ptr<M> layer) {
    replace_module(std::to_string(position), layer);
    layers_.at(position) = layer;
    steps_.at(position) = Step(layer);
  }
  size_t size() const { return layers_.size(); }
  std::shared_ptr<torch::nn::Module> at(size_t i) const { return layers_.at(i); }
  torch::Tensor forward(torch::Tensor x) override;
  // Layers [begin, end) applied to x.
  torch::Tensor ForwardRange(torch::Tensor x, size_t begin, size_t end);

 private:
  template <typename M>
  static std::function<torch::Tensor(torch::Tensor)> Step(std::shared_ptr<M> layer) {
    if constexpr (std::is_same_v<M, torch::nn::Conv2dImpl>) {
      return [layer](torch::Tensor x) { return Convolve(*layer, x); };
    } else {
      return [layer](torch::Tensor x) { return layer->forward(x); };
    }
  }

  std::vector<std::shared_ptr<torch::nn::Module>> layers_;
  std::vector<std::function<torch::Tensor(torch::Tensor)>> steps_;
};

// A list of modules whose positions may be empty (null): an empty position registers
// nothing, and later entries keep their own position as their name.
template <typename T>
class SlotList : public torch::nn::Module {
 public:
  SlotList() : torch::nn::Module("ModuleList") {}
  void Append(std::shared_ptr<T> entry) {
    if (entry) register_module(std::to_string(slots_.size()), entry);
    slots_.push_back(std::move(entry));
  }
  size_t size() const { return slots_.size(); }
  const std::shared_ptr<T>& at(size_t i) const { return slots_.at(i); }

 private:
  std::vector<std::shared_ptr<T>> slots_;
};

// 3x3 convolution, padding 1, no bias.
torch::nn::Conv2d Conv3x3(int64_t in_planes, int64_t out_planes, int64_t stride = 1);
// Batch normalisation with the network's momentum and the library's other defaults.
torch::nn::BatchNorm2d BatchNorm(int64_t channels);
// In-place ReLU, the network's only activation between layers.
torch::nn::ReLU InplaceRelu();
// 1x1 convolution (with the stride) and batch normalisation: the identity path of a block
// whose output differs from its input in size or width.
std::shared_ptr<Sequence> Shortcut(int64_t in, int64_t out, int64_t stride);

// Residual block of two 3x3 convolutions (expansion 1). Children: conv1, bn1, relu, conv2,
// bn2, downsample (only when given).
class BasicBlock : public TensorModule {
 public:
  static constexpr int64_t kExpansion = 1;
  BasicBlock(int64_t inplanes, int64_t planes, int64_t stride = 1,
             std::shared_ptr<TensorModule> downsample = nullptr);
  torch::Tensor forward(torch::Tensor x) override;
  int64_t stride() const { return stride_; }

 private:
  torch::nn::Conv2d conv1_{nullptr}, conv2_{nullptr};
  torch::nn::BatchNorm2d bn1_{nullptr}, bn2_{nullptr};
  torch::nn::ReLU relu_{nullptr};
  std::shared_ptr<TensorModule> downsample_;
  int64_t stride_;
};

// Residual block 1x1, 3x3 (with the stride), 1x1 with a fourfold expansion. Children:
// conv1, bn1, conv2, bn2, conv3, bn3, relu, downsample (only when given).
class Bottleneck : public TensorModule {
 public:
  static constexpr int64_t kExpansion = 4;
  Bottleneck(int64_t inplanes, int64_t planes, int64_t stride = 1,
             std::shared_ptr<TensorModule> downsample = nullptr);
  torch::Tensor forward(torch::Tensor x) override;
  int64_t stride() const { return stride_; }

 private:
  torch::nn::Conv2d conv1_{nullptr}, conv2_{nullptr}, conv3_{nullptr};
  torch::nn::BatchNorm2d bn1_{nullptr}, bn2_{nullptr}, bn3_{nullptr};
  torch::nn::ReLU relu_{nullptr};
  std::shared_ptr<TensorModule> downsample_;
  int64_t stride_;
};

std::shared_ptr<TensorModule> MakeBlock(BlockKind kind, int64_t inplanes, int64_t planes,
                                        int64_t stride = 1,
                                        std::shared_ptr<TensorModule> downsample = nullptr);

// A module's branches (one block sequence each), and its fuse layers: a row per output
// branch, an entry per input branch, empty where input and output are the same branch.
using BranchList = SlotList<Sequence>;
using FuseRows = SlotList<SlotList<Sequence>>;

// Multi-resolution unit: one residual branch per resolution, then every output branch
// receives the sum of all branches brought to its size and width. Children: branches,
// fuse_layers (absent with one branch), relu.
class HighResolutionModule : public torch::nn::Module {
 public:
  // `num_inchannels` holds each branch's input channels on entry and its output channels
  // on return. Throws ValueError (logged first) when a list's length differs from
  // num_branches, before anything is built.
  HighResolutionModule(int64_t num_branches, BlockKind block,
                       const std::vector<int64_t>& num_blocks,
                       std::vector<double>& num_inchannels,
                       const std::vector<double>& num_channels, bool multi_scale_output = true);
  // From layers built elsewhere (the host's builder methods). `branches` must hold a module
  // for every branch and `fuse_layers` one for every pair i != j of each row (null with one
  // branch): see Fits.
  HighResolutionModule(int64_t num_branches, bool multi_scale_output,
                       std::shared_ptr<BranchList> branches, std::shared_ptr<FuseRows> fuse_layers,
                       torch::nn::ReLU relu);
  // Whether the layers have the shape forward indexes (anything else is run by the host).
  static bool Fits(int64_t num_branches, const BranchList* branches, const FuseRows* fuse_layers);

  // x: one tensor per branch, branch 0 first. With more than one branch its entries are
  // replaced by the branch outputs. Returns the fused outputs (one per output branch).
  std::vector<torch::Tensor> forward(std::vector<torch::Tensor>& x);

  int64_t num_branches() const { return num_branches_; }
  bool multi_scale_output() const { return multi_scale_output_; }

 private:
  std::shared_ptr<Sequence> MakeOneBranch(size_t branch, BlockKind block, int64_t num_blocks,
                                          double num_channels);
  void RegisterLayers();

  int64_t num_branches_;
  bool multi_scale_output_;
  std::vector<double> num_inchannels_;
  std::shared_ptr<BranchList> branches_;
  std::shared_ptr<FuseRows> fuse_layers_;
  torch::nn::ReLU relu_{nullptr};
};

// A stage: multi-resolution units applied in turn to a list of branch tensors.
class Stage : public torch::nn::Module {
 public:
  Stage() : torch::nn::Module("Sequential") {}
  void Add(std::shared_ptr<HighResolutionModule> unit);
  std::vector<torch::Tensor> forward(std::vector<torch::Tensor> x);

 private:
  std::vector<std::shared_ptr<HighResolutionModule>> units_;
};

// The fuse layers of a module whose branches output `num_inchannels` channels: null with
// one branch, else one row per output branch (only row 0 without multi-scale output).
std::shared_ptr<FuseRows> MakeFuseLayers(int64_t num_branches,
                                         const std::vector<double>& num_inchannels,
                                         bool multi_scale_output);

enum class HeadActivation { kSoftmax, kSigmoid };

// The children of a network, in registration order.
struct NetLayers {
  torch::nn::Conv2d conv1{nullptr}, conv2{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr}, bn2{nullptr};
  torch::nn::ReLU relu{nullptr};
  std::shared_ptr<Sequence> layer1;
  std::shared_ptr<BranchList> transitions[3];
  std::shared_ptr<Stage> stages[3];
  torch::nn::Upsample upsample{nullptr};
  std::shared_ptr<Sequence> head;  // one entry: the inner head sequence

  // The stem: conv1, bn1, conv2, bn2, relu.
  void MakeStem();
  // upsample and head, the head reading `head_channels` and giving config.num_joints maps.
  void MakeHead(int64_t head_channels, const NetConfig& config);
};

// The keypoint heatmap network. Children, in order: conv1, bn1, conv2, bn2, relu, layer1,
// transition1, stage2, transition2, stage3, transition3, stage4, upsample, head.
class HighResolutionNet : public torch::nn::Module {
 public:
  // The configuration must have passed CheckNetBounds.
  explicit HighResolutionNet(const NetConfig& config);
  // From layers built elsewhere (the host's builder methods), every one set.
  HighResolutionNet(const NetConfig& config, NetLayers layers);

  // (N, 3, H, W) frames in [0, 1] -> (N, NUM_JOINTS, H/2 - K + 1, W/2 - K + 1) maps.
  torch::Tensor forward(torch::Tensor x);

  // Kaiming-normal (fan-out, ReLU) convolution weights, batch-normalisation scale 1 and
  // shift 0, for every module in registration order.
  void InitWeights();
  // Replaces the head's final activation (position 4 of the inner head sequence).
  void SetHeadActivation(HeadActivation activation);

  const NetConfig& config() const { return config_; }
  int64_t inplanes() const { return kStemChannels; }

 private:
  std::shared_ptr<Sequence> head_inner() const;

  NetConfig config_;
  NetLayers layers_;
};

// Builders of the network, shared with the host surface.
// Stem layer of `blocks` residual blocks (at least one); the first gets a 1x1 shortcut when
// the stride is not 1 or the channels change.
std::shared_ptr<Sequence> MakeLayer(BlockKind block, int64_t inplanes, int64_t planes,
                                    int64_t blocks, int64_t stride = 1);
// One entry per current branch: empty where the branch passes through unchanged.
std::shared_ptr<SlotList<Sequence>> MakeTransitionLayer(const std::vector<double>& pre,
                                                        const std::vector<double>& cur);
// A stage of NUM_MODULES units; `num_inchannels` becomes the stage's output channels.
std::shared_ptr<Stage> MakeStage(const StageConfig& stage, std::vector<double>& num_inchannels,
                                 bool multi_scale_output = true);

// The factory: a network with a softmax (get_cls_net) or sigmoid (get_cls_net_l) head,
// initialised. Loading of pretrained weights is the caller's (it needs the safe reader).
std::shared_ptr<HighResolutionNet> MakeNetwork(const NetConfig& config,
                                               HeadActivation activation);

}  // namespace mivra

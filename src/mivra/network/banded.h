// The network pass in bands of rows on the module's own pools.
//
// libtorch runs its CPU ops on GNU OpenMP teams whose threads spin for a while after every
// parallel region. Inside one process that costs little; several processes of one machine (a
// pool of workers with an object each) each spinning a team over every core take the cores
// from each other, and together do less than one process alone. Inside a BandedPass the
// pass's heavy steps run instead as bands of output rows on the module's loops, whose threads
// block when idle and share one count of the process's cores, each band on one libtorch
// thread; the light steps between them run on the calling thread, on one libtorch thread too.
// No OpenMP team is started for them, whatever libtorch's thread count is (a host's
// torch.set_num_threads(1), a forked child's one thread).
//
// Values: a banded step gives the values of its operation over the whole tensor. Each banded
// step is checked once per process, context (the thread count, libtorch's kernel choices and
// the float mode) and key (everything else that decides its kernels and values: see StepKey
// in banded.cc), the first time it runs: its first sample runs whole as the plain pass runs
// it (libtorch's own threads at the host's count, the kernel libtorch picks for the whole
// batch), and every band of that sample is compared with it bit for bit (values and layout);
// a step whose bands differ runs whole from then on. The verdicts of the most recently used
// keys of each context are kept.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/types.h>

#include <functional>
#include <optional>
#include <vector>

#include "mivra/network/torch_fork.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {

// Bands for the calling thread's network steps while the scope lives (scopes nest). Nothing
// on a loop's thread, where a pass stays on its own thread.
class BandedPass {
 public:
  BandedPass();
  ~BandedPass();
  BandedPass(const BandedPass&) = delete;
  BandedPass& operator=(const BandedPass&) = delete;

 private:
  bool opened_;
  std::optional<OpsThreads> one_thread_;
  // The loops' threads stay parked between the pass's steps: a fresh thread pays libtorch's
  // set-up of its thread count again (with a host-set count, a new pool of its own threads).
  ReuseScope threads_;
};

// Whether the calling thread's steps run in bands now.
bool BandsActive();

// relu_(bn(Convolve(conv, x))) with `bn` and the ReLU each left out when absent or false.
// In bands when they are active, x is a 4-D CPU float tensor, the batch normalisation (if
// any) is in evaluation mode and libtorch runs the convolution with oneDNN.
torch::Tensor ConvBnRelu(torch::nn::Conv2dImpl& conv, torch::nn::BatchNorm2dImpl* bn, bool relu,
                         const torch::Tensor& x);

// out.add_(identity) and then an in-place ReLU of out: the end of a residual block. In bands
// when they are active (each value is one addition and one comparison: no check needed).
void AddRelu(torch::Tensor& out, const torch::Tensor& identity);

// The modules a step applies, for its check's key: their kinds, options, modes and the
// layouts of their parameters decide the step's values as much as its inputs do.
using StepModules = std::vector<const torch::nn::Module*>;

// A per-pixel step over bands of rows: inputs[i] is (N, C_i, H * scale_i, W * scale_i) and
// `step` maps its rows [a * scale_i, b * scale_i) of one sample (all inputs alike, each of
// batch 1) to that sample's output rows [a * out_scale, b * out_scale); `modules` are all the
// modules it applies. Returns step(inputs) over the whole tensors when bands are not active or
// the step's bands differ; `name` keeps the checks of different steps apart.
torch::Tensor MapRows(const char* name, const StepModules& modules,
                      const std::vector<torch::Tensor>& inputs, const std::vector<int64_t>& scales,
                      int64_t out_scale,
                      const std::function<torch::Tensor(const std::vector<torch::Tensor>&)>& step);

// A step whose every channel of every sample is its own: `step` maps channels [a, b) of one
// sample (batch 1) to the same channels of the output. Returns step(input) when bands are
// not active or the step's groups differ.
torch::Tensor MapChannels(const char* name, const StepModules& modules, const torch::Tensor& input,
                          const std::function<torch::Tensor(const torch::Tensor&)>& step);

// step() as the plain pass runs it (libtorch's own threads at the host's count): for a step
// whose values depend on how libtorch splits it among its threads, such as the softmax over
// channels.
torch::Tensor PlainStep(const std::function<torch::Tensor()>& step);

// How the checks of banded steps have come out so far in this process (tests, benchmarks).
struct BandChecks {
  size_t agreed = 0;
  size_t differed = 0;
  size_t failed = 0;        // ran out of memory: the key is checked again later
  size_t kept = 0;          // verdicts kept now, all contexts
  size_t banded_steps = 0;  // steps that ran in bands (checks included)
};
BandChecks CurrentBandChecks();

// Test hooks, not part of the module's interface: the smallest step that runs in bands
// (-1: the normal sizes; 0 puts every step of at least one row per band in bands), a check
// that always finds the bands different, the number of verdicts kept per context (0: the
// normal one), and libtorch's default thread count as the kernel choice sees it (0: the
// machine's own).
struct BandedTestHooks {
  int64_t min_work = -1;
  bool force_disagreement = false;
  size_t capacity = 0;
  int default_threads = 0;
};
void SetBandedTestHooks(const BandedTestHooks& hooks);

}  // namespace mivra

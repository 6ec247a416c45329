#include "mivra/network/banded.h"

#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/mkldnn_convolution.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "mivra/network/hrnet.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

thread_local int t_banded_passes = 0;

// Steps smaller than this (output values, times input channels and kernel taps for a
// convolution) run whole: a loop's start costs more than they do.
constexpr int64_t kMinBandedWork = int64_t{1} << 22;
constexpr int64_t kMinBandedValues = int64_t{1} << 16;
constexpr int64_t kMinConvRows = 4;
constexpr int64_t kMinMapRows = 2;

// What the first run of each banded step at each shape showed: its bands give the values of
// the whole operation, or not.
class Verdicts {
 public:
  // 1: the bands agree, 0: they differ, -1: not yet known.
  int Find(const std::vector<int64_t>& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = known_.find(key);
    return it == known_.end() ? -1 : (it->second ? 1 : 0);
  }
  void Note(const std::vector<int64_t>& key, bool agree) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_.emplace(key, agree);
  }
  BandChecks Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    BandChecks checks;
    for (const auto& [key, agree] : known_) ++(agree ? checks.agreed : checks.differed);
    return checks;
  }

 private:
  std::mutex mutex_;
  std::map<std::vector<int64_t>, bool> known_;
};

Verdicts& TheVerdicts() {
  static Verdicts* verdicts = new Verdicts;  // never destroyed: passes may run at exit
  return *verdicts;
}

void AddShape(std::vector<int64_t>& key, const torch::Tensor& t) {
  key.push_back(t.dim());
  for (int64_t d = 0; d < t.dim(); ++d) {
    key.push_back(t.size(d));
    key.push_back(t.stride(d));
  }
  key.push_back(static_cast<int64_t>(t.scalar_type()));
}

// Bands per sample: enough tasks for every core twice over, none under `min_rows` rows.
int64_t BandsPerSample(int64_t samples, int64_t rows, int64_t min_rows) {
  const int64_t cores = static_cast<int64_t>(AvailableCores());
  const int64_t wanted = std::max<int64_t>(1, (2 * cores + samples - 1) / samples);
  return std::max<int64_t>(1, std::min(wanted, rows / min_rows));
}

// The rows [a, b) of band j of `bands` over `rows`.
std::pair<int64_t, int64_t> BandEdges(int64_t rows, int64_t bands, int64_t j) {
  return {rows * j / bands, rows * (j + 1) / bands};
}

// task(k) for k in [0, tasks) on the loops, over the process's free cores: each on one
// libtorch thread, in the calling thread's grad and inference modes.
void RunTasks(size_t tasks, const std::function<void(size_t)>& task) {
  const bool inference = c10::InferenceMode::is_enabled();
  const bool grad = at::GradMode::is_enabled();
  const auto in_modes = [&](size_t k) {
    c10::InferenceMode inference_mode(inference);
    at::AutoGradMode grad_mode(grad);
    CallingThreadOnly one_thread;
    task(k);
  };
  ParallelForOrInTurn(tasks, AvailableCores(), in_modes);
}

// Runs band(n, a, b) for every band of every sample on the loops: along `dim` 2 a band is
// (1, C, (b - a) * out_scale, W'), along `dim` 1 (1, (b - a) * out_scale, ...). Gathers them
// into one tensor of the first band's layout with `samples` samples and rows * out_scale along
// `dim`; on the first run of `key`, also whole() beside them, and compares.
torch::Tensor Banded(std::vector<int64_t> key, int64_t samples, int64_t rows, int64_t min_rows,
                     int64_t out_scale, const std::function<torch::Tensor()>& whole,
                     const std::function<torch::Tensor(int64_t, int64_t, int64_t)>& band,
                     int64_t dim = 2) {
  const int64_t bands = BandsPerSample(samples, rows, min_rows);
  key.push_back(bands);
  const int verdict = TheVerdicts().Find(key);
  if (verdict == 0) return whole();
  const size_t band_tasks = static_cast<size_t>(samples * bands);
  const size_t tasks = band_tasks + (verdict < 0 ? 1 : 0);
  std::mutex out_mutex;
  torch::Tensor out, reference;
  const auto task = [&](size_t k) {
    if (k == band_tasks) {
      reference = whole();
      return;
    }
    const int64_t n = static_cast<int64_t>(k) / bands;
    const auto [a, b] = BandEdges(rows, bands, static_cast<int64_t>(k) % bands);
    const torch::Tensor y = band(n, a, b);
    {
      std::lock_guard<std::mutex> lock(out_mutex);
      if (!out.defined()) {
        std::vector<int64_t> sizes = y.sizes().vec();
        sizes[0] = samples;
        sizes[static_cast<size_t>(dim)] = rows * out_scale;
        out = torch::empty(sizes, y.options().memory_format(y.suggest_memory_format()));
      }
    }
    out.select(0, n).narrow(dim - 1, a * out_scale, (b - a) * out_scale).copy_(y.select(0, 0));
  };
  RunTasks(tasks, task);
  if (verdict > 0) return out;
  const bool agree = out.sizes() == reference.sizes() && out.strides() == reference.strides() &&
                     out.scalar_type() == reference.scalar_type() && torch::equal(out, reference);
  TheVerdicts().Note(key, agree);
  return reference;
}

// Whether libtorch at its default thread count runs `conv` on `x` with oneDNN (its rule:
// strided, dilated, a batch of 16 or more, a kernel other than 1x1 or more than one thread;
// and grouped, a kernel over 3x3, a batch over 1 or more than 20480 input values), for a
// well-formed 4-D float CPU input (anything else goes through the module's own forward, and
// gets its errors).
bool DefaultRunsOneDnn(const torch::nn::Conv2dImpl& conv, const torch::Tensor& x) {
  const auto& o = conv.options;
  const torch::Tensor& w = conv.weight;
  if (x.dim() != 4 || w.dim() != 4 || x.numel() == 0 || !x.device().is_cpu() ||
      x.scalar_type() != torch::kFloat || w.scalar_type() != torch::kFloat || x.is_mkldnn() ||
      w.device() != x.device() || (conv.bias.defined() && conv.bias.device() != x.device()) ||
      x.size(1) != w.size(1) * o.groups() ||
      !c10::holds_alternative<torch::ExpandingArray<2>>(o.padding()) ||
      !c10::holds_alternative<torch::enumtype::kZeros>(o.padding_mode()) ||
      !at::globalContext().userEnabledMkldnn()) {
    return false;
  }
  const auto& stride = *o.stride();
  const auto& dilation = *o.dilation();
  const bool strided = stride[0] != 1 || stride[1] != 1;
  const bool dilated = dilation[0] != 1 || dilation[1] != 1;
  const bool one_by_one = w.size(-1) == 1 && w.size(-2) == 1;
  return (strided || dilated || x.size(0) >= 16 || !one_by_one ||
          at::intraop_default_num_threads() > 1) &&
         (o.groups() > 1 || (w.size(-1) > 3 && w.size(-2) > 3) || x.size(0) > 1 ||
          x.numel() > 20480);
}

// libtorch's own convolution's call of oneDNN: both operands in the layout it picks.
torch::Tensor OneDnnConvolution(const torch::nn::Conv2dImpl& conv, const torch::Tensor& x,
                                int64_t padding_rows) {
  const auto& o = conv.options;
  const torch::Tensor& w = conv.weight;
  const auto format = at::native::mkldnn_conv_use_channels_last(x, w)
                          ? at::MemoryFormat::ChannelsLast
                          : at::MemoryFormat::Contiguous;
  c10::optional<torch::Tensor> bias;
  if (conv.bias.defined()) bias = conv.bias.contiguous();
  const auto& padding = *c10::get<torch::ExpandingArray<2>>(o.padding());
  return at::mkldnn_convolution(x.contiguous(format), w.contiguous(format), bias,
                                {padding_rows, padding[1]}, *o.stride(), *o.dilation(),
                                o.groups());
}

}  // namespace

BandedPass::BandedPass() : opened_(!OnLoopThread()), one_thread_(1) {
  if (opened_) ++t_banded_passes;
}

BandedPass::~BandedPass() {
  if (opened_) --t_banded_passes;
}

bool BandsActive() { return t_banded_passes > 0; }

BandChecks CurrentBandChecks() { return TheVerdicts().Count(); }

torch::Tensor Convolve(torch::nn::Conv2dImpl& conv, const torch::Tensor& x) {
  // Only the thread term of libtorch's rule depends on the thread count: on one thread, run
  // what the default count runs.
  if (at::get_num_threads() == 1 && DefaultRunsOneDnn(conv, x)) {
    const auto& padding = *c10::get<torch::ExpandingArray<2>>(conv.options.padding());
    return OneDnnConvolution(conv, x, padding[0]);
  }
  return conv.forward(x);
}

torch::Tensor ConvBnRelu(torch::nn::Conv2dImpl& conv, torch::nn::BatchNorm2dImpl* bn, bool relu,
                         const torch::Tensor& x) {
  const auto whole = [&] {
    torch::Tensor y = Convolve(conv, x);
    if (bn != nullptr) y = bn->forward(y);
    if (relu) y = torch::relu_(y);
    return y;
  };
  const auto& o = conv.options;
  const torch::Tensor& w = conv.weight;
  if (!BandsActive() || !DefaultRunsOneDnn(conv, x) || (*o.dilation())[0] != 1 ||
      (bn != nullptr && (bn->is_training() || !bn->options.track_running_stats()))) {
    return whole();
  }
  const int64_t stride = (*o.stride())[0];
  const int64_t pad = (*c10::get<torch::ExpandingArray<2>>(o.padding()))[0];
  const int64_t taps = w.size(2);
  const int64_t height = x.size(2);
  const int64_t out_rows = (height + 2 * pad - taps) / stride + 1;
  const int64_t out_cols = (x.size(3) + 2 * (*c10::get<torch::ExpandingArray<2>>(o.padding()))[1] -
                            w.size(3)) / (*o.stride())[1] + 1;
  if (out_rows <= 0 || out_cols <= 0 ||
      x.size(0) * out_rows * out_cols * w.size(0) * w.size(1) * taps * w.size(3) <
          kMinBandedWork) {
    return whole();
  }
  std::vector<int64_t> key = {1, bn != nullptr, relu, conv.bias.defined(), stride, pad,
                              (*o.stride())[1], o.groups()};
  AddShape(key, x);
  AddShape(key, w);
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    // Input rows [first, last) make output rows [a, b). Inside the frame they are taken as
    // they are; at its top or bottom edge the slice is padded as the whole is, and the rows
    // that padding adds at the other end are dropped.
    const int64_t first = a * stride - pad;
    const int64_t last = (b - 1) * stride - pad + taps;
    torch::Tensor sample = x.narrow(0, n, 1);
    torch::Tensor y;
    if (first >= 0 && last <= height) {
      y = OneDnnConvolution(conv, sample.narrow(2, first, last - first), 0);
    } else {
      int64_t from = std::max<int64_t>(first, 0);
      while ((first - from + pad) % stride != 0) --from;
      const int64_t to = std::min(last, height);
      y = OneDnnConvolution(conv, sample.narrow(2, from, to - from), pad)
              .narrow(2, (first - from + pad) / stride, b - a);
    }
    if (bn != nullptr) y = bn->forward(y);
    if (relu) y = torch::relu_(y);
    return y;
  };
  return Banded(std::move(key), x.size(0), out_rows, kMinConvRows, 1, whole, band);
}

void AddRelu(torch::Tensor& out, const torch::Tensor& identity) {
  if (!BandsActive() || out.dim() != 4 || identity.sizes() != out.sizes() ||
      !out.device().is_cpu() || out.numel() < kMinBandedValues) {
    out.add_(identity);
    torch::relu_(out);
    return;
  }
  const int64_t samples = out.size(0);
  const int64_t rows = out.size(2);
  const int64_t bands = BandsPerSample(samples, rows, kMinMapRows);
  const auto task = [&](size_t k) {
    const int64_t n = static_cast<int64_t>(k) / bands;
    const auto [a, b] = BandEdges(rows, bands, static_cast<int64_t>(k) % bands);
    torch::Tensor part = out.narrow(0, n, 1).narrow(2, a, b - a);
    part.add_(identity.narrow(0, n, 1).narrow(2, a, b - a));
    torch::relu_(part);
  };
  RunTasks(static_cast<size_t>(samples * bands), task);
}

torch::Tensor MapRows(const char* name, const std::vector<torch::Tensor>& inputs,
                      const std::vector<int64_t>& scales, int64_t out_scale,
                      const std::function<torch::Tensor(const std::vector<torch::Tensor>&)>& step) {
  const auto whole = [&] { return step(inputs); };
  if (!BandsActive() || inputs.empty() || inputs.size() != scales.size()) return whole();
  const int64_t samples = inputs[0].size(0);
  const int64_t rows = inputs[0].dim() == 4 ? inputs[0].size(2) / scales[0] : 0;
  int64_t values = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const torch::Tensor& t = inputs[i];
    if (t.dim() != 4 || t.size(0) != samples || t.size(2) != rows * scales[i] ||
        !t.device().is_cpu()) {
      return whole();
    }
    values += t.numel();
  }
  if (rows <= 0 || values < kMinBandedValues) return whole();
  std::vector<int64_t> key = {2, static_cast<int64_t>(std::hash<std::string>()(name)), out_scale};
  for (size_t i = 0; i < inputs.size(); ++i) {
    AddShape(key, inputs[i]);
    key.push_back(scales[i]);
  }
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    std::vector<torch::Tensor> parts;
    for (size_t i = 0; i < inputs.size(); ++i) {
      parts.push_back(inputs[i].narrow(0, n, 1).narrow(2, a * scales[i], (b - a) * scales[i]));
    }
    return step(parts);
  };
  return Banded(std::move(key), samples, rows, kMinMapRows, out_scale, whole, band);
}

torch::Tensor MapChannels(const char* name, const torch::Tensor& input,
                          const std::function<torch::Tensor(const torch::Tensor&)>& step) {
  const auto whole = [&] { return step(input); };
  if (!BandsActive() || input.dim() < 2 || input.size(0) == 0 || !input.device().is_cpu() ||
      input.numel() < kMinBandedValues) {
    return whole();
  }
  std::vector<int64_t> key = {3, static_cast<int64_t>(std::hash<std::string>()(name))};
  AddShape(key, input);
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    return step(input.narrow(0, n, 1).narrow(1, a, b - a));
  };
  return Banded(std::move(key), input.size(0), input.size(1), 1, 1, whole, band, 1);
}

}  // namespace mivra

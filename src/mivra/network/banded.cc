#include "mivra/network/banded.h"

#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/mkldnn_convolution.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "mivra/network/hrnet.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/process_wide.h"
#include "mivra/util/thread_pool.h"

namespace mivra {

namespace {

thread_local int t_banded_passes = 0;
// The calling thread's libtorch thread count outside its outermost pass: the count the plain
// pass runs at, for the steps that run whole.
thread_local int t_plain_threads = 1;
// On a loop's thread, while it runs a task of a pass: the count the pass's caller runs the
// plain pass at (0 elsewhere).
thread_local int t_task_plain_threads = 0;

// Steps smaller than this (output values, times input channels and kernel taps for a
// convolution) run whole: a loop's start costs more than they do.
constexpr int64_t kMinBandedWork = int64_t{1} << 22;
constexpr int64_t kMinBandedValues = int64_t{1} << 16;
constexpr int64_t kMinConvRows = 4;
constexpr int64_t kMinMapRows = 2;
// A check that ran out of memory is tried again after 1, 2, 4, ... uses of its key, at most
// this many apart.
constexpr uint32_t kMaxCheckGap = 64;
// Verdicts kept per context (one context's passes use a few hundred keys: a key per step
// shape and band count) and contexts kept.
constexpr size_t kVerdictCapacity = 4096;
constexpr size_t kContextCapacity = 64;

// Test hooks (SetBandedTestHooks): -1 where the constants above hold.
std::atomic<int64_t> g_min_work_override{-1};
std::atomic<bool> g_force_disagreement{false};
std::atomic<size_t> g_capacity{kVerdictCapacity};
std::atomic<size_t> g_banded_steps{0};
std::atomic<int> g_default_threads_override{0};

// The thread count that libtorch's kernel choice sees in the plain pass: the host's count at
// the outermost pass's start (in a pass and in its tasks), the calling thread's count elsewhere.
int PlainCount() {
  if (t_banded_passes > 0) return t_plain_threads;
  if (t_task_plain_threads > 0) return t_task_plain_threads;
  return at::get_num_threads();
}

// The thread term of libtorch's oneDNN rule for convolutions as the module applies it: more
// than one thread in the plain pass, or, where that runs on one thread, more than one at
// libtorch's default count (the module runs the default count's kernels on one thread).
bool ManyThreadsTerm() {
  if (PlainCount() > 1) return true;
  const int forced = g_default_threads_override.load(std::memory_order_relaxed);
  return (forced > 0 ? forced : at::intraop_default_num_threads()) > 1;
}

int64_t MinWork(int64_t normal) {
  const int64_t forced = g_min_work_override.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : normal;
}

// The calling thread's flush-to-zero and denormals-are-zero bits: they change the values of
// every float op, and a loop's thread has its own.
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFloatModeBits = _MM_FLUSH_ZERO_MASK | 0x0040u;  // 0x0040: DAZ
unsigned FloatMode() { return _mm_getcsr() & kFloatModeBits; }
void SetFloatMode(unsigned mode) { _mm_setcsr((_mm_getcsr() & ~kFloatModeBits) | mode); }
#else
unsigned FloatMode() { return 0; }
void SetFloatMode(unsigned) {}
#endif

// The calling thread in `mode` while the guard lives.
class InFloatMode {
 public:
  explicit InFloatMode(unsigned mode) : saved_(FloatMode()) {
    if (mode != saved_) SetFloatMode(mode);
  }
  ~InFloatMode() {
    if (FloatMode() != saved_) SetFloatMode(saved_);
  }
  InFloatMode(const InFloatMode&) = delete;
  InFloatMode& operator=(const InFloatMode&) = delete;

 private:
  unsigned saved_;
};

// The layout of one tensor apart from its batch size, which the check leaves out.
struct TensorLayout {
  std::vector<int64_t> sizes;    // without the batch
  std::vector<int64_t> strides;  // the batch's stride included: a view of a wider tensor
  int64_t dtype = -1;
  int64_t format = -1;  // the memory format libtorch suggests, which picks kernels
  bool defined = false;
  auto Tie() const { return std::tie(defined, dtype, format, sizes, strides); }
};

// An input's layout leaves out its batch size; a parameter's (`batched` false) is whole.
TensorLayout LayoutOf(const torch::Tensor& t, bool batched = true) {
  TensorLayout l;
  if (!t.defined()) return l;
  l.defined = true;
  l.sizes = batched && t.dim() > 0 ? t.sizes().slice(1).vec() : t.sizes().vec();
  l.strides = t.layout() == torch::kStrided ? t.strides().vec() : std::vector<int64_t>{};
  l.dtype = static_cast<int64_t>(t.scalar_type());
  l.format = t.layout() == torch::kStrided ? static_cast<int64_t>(t.suggest_memory_format()) : -1;
  return l;
}

// What a key's verdict is only valid in: the thread count the whole step runs at, the thread
// term of libtorch's kernel choice, oneDNN's availability and the float mode. The
// verdicts of each context are kept apart, so that passes in one cannot evict another's.
struct StepContext {
  int threads = 0;
  bool many_threads = false, mkldnn = false;
  unsigned float_mode = 0;
  auto Tie() const { return std::tie(threads, many_threads, mkldnn, float_mode); }
  bool operator<(const StepContext& o) const { return Tie() < o.Tie(); }
};

// What decides a banded step's kernels and values: steps that share a key and a context run
// the same kernels on the same shapes, whole and in bands. The batch size is not in it: a
// check compares the bands of one sample with the step run whole on that sample (the
// kernel libtorch picks for the whole batch), which gives each sample the same values at
// every batch size; the band count, which the batch size sets, is.
struct StepKey {
  StepContext context;
  int kind = 0;  // 1 convolution, 2 rows, 3 channels
  std::string name;
  // Convolution: both dimensions of each option, the groups, the steps after it and the
  // batch normalisation's mode, and the kernel libtorch picks.
  std::array<int64_t, 2> stride{}, padding{}, dilation{};
  int64_t groups = 0;
  bool bias = false, bn = false, relu = false, bn_training = false, bn_tracks = false;
  double bn_eps = 0;
  bool one_dnn = false, channels_last = false;
  // Per-pixel steps: the inputs' row scales and the output's, and every module the step
  // applies (its kind, options and mode; its parameters' layouts are in `tensors`).
  std::vector<int64_t> scales;
  int64_t out_scale = 0;
  std::vector<std::string> modules;
  // Every input and parameter.
  std::vector<TensorLayout> tensors;
  int64_t bands = 0;  // bands per sample

  auto Tie() const {
    return std::tie(kind, name, stride, padding, dilation, groups, bias, bn, relu, bn_training,
                    bn_tracks, bn_eps, one_dnn, channels_last, scales, out_scale, modules, bands);
  }
  bool operator<(const StepKey& o) const {
    if (Tie() != o.Tie()) return Tie() < o.Tie();
    return std::lexicographical_compare(
        tensors.begin(), tensors.end(), o.tensors.begin(), o.tensors.end(),
        [](const TensorLayout& a, const TensorLayout& b) { return a.Tie() < b.Tie(); });
  }
};

StepKey NewKey(int kind) {
  StepKey key;
  key.kind = kind;
  key.context.threads = TorchOnOneThread() ? 1 : t_plain_threads;
  key.context.many_threads = ManyThreadsTerm();
  key.context.mkldnn = at::globalContext().userEnabledMkldnn();
  key.context.float_mode = FloatMode();
  return key;
}

// Each module the step applies, its children included: kind and options (as libtorch prints
// them), training mode, and the layout of every parameter and buffer.
void AddModules(StepKey& key, const StepModules& modules) {
  for (const torch::nn::Module* module : modules) {
    if (module == nullptr) continue;
    std::vector<const torch::nn::Module*> all = {module};
    for (const auto& child : module->modules(/*include_self=*/false)) all.push_back(child.get());
    for (const torch::nn::Module* m : all) {
      std::ostringstream text;
      m->pretty_print(text);
      text << (m->is_training() ? " training" : " eval");
      key.modules.push_back(text.str());
    }
    for (const torch::Tensor& t : module->parameters()) key.tensors.push_back(LayoutOf(t, false));
    for (const torch::Tensor& t : module->buffers()) key.tensors.push_back(LayoutOf(t, false));
  }
}

// Out of memory, as libtorch's CPU allocator (an error naming its failed allocation), the
// C++ library and libtorch's own type report it. Nothing else is.
bool IsOutOfMemory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  if (dynamic_cast<const c10::OutOfMemoryError*>(&e) != nullptr) return true;
  if (dynamic_cast<const c10::Error*>(&e) == nullptr) return false;
  const std::string text = e.what();
  return text.find("DefaultCPUAllocator: can't allocate memory") != std::string::npos ||
         text.find("DefaultCPUAllocator: not enough memory") != std::string::npos;
}

enum class Verdict { kUnknown, kAgree, kDiffer };

// What a step does now: check its key, or run in bands or whole without a check.
enum class Plan { kCheck, kBands, kWhole };

// What the check of each step key showed, per context, the most recently used kept. Whole in
// a forked child: its mutex is taken around a fork.
class Verdicts {
 public:
  Plan Find(const StepKey& key) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    auto group = groups_.find(key.context);
    if (group == groups_.end()) return Plan::kCheck;
    group->second.last_use = ++clock_;
    auto it = group->second.known.find(key);
    if (it == group->second.known.end()) return Plan::kCheck;
    Entry& entry = it->second;
    entry.last_use = ++clock_;
    if (entry.verdict == Verdict::kAgree) return Plan::kBands;
    if (entry.verdict == Verdict::kDiffer) return Plan::kWhole;
    if (entry.wait == 0) return Plan::kCheck;
    // A check that ran out of memory is not tried on every use: until the next try, the step
    // runs as the part that had memory did (bands when the whole step had none).
    --entry.wait;
    return entry.whole_failed ? Plan::kBands : Plan::kWhole;
  }
  void Note(const StepKey& key, bool agree) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    ++(agree ? agreed_ : differed_);
    Entry& entry = Insert(key);
    entry.verdict = agree ? Verdict::kAgree : Verdict::kDiffer;
  }
  // A check that ran out of memory (in the whole step if `whole`, else in a band): the key
  // stays unknown, and is checked again after a wait that doubles with each failure.
  void NoteOutOfMemory(const StepKey& key, bool whole) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    ++failed_;
    Entry& entry = Insert(key);
    if (entry.verdict != Verdict::kUnknown) return;
    entry.wait = std::min(kMaxCheckGap, uint32_t{1} << std::min<uint32_t>(entry.failures, 6));
    ++entry.failures;
    entry.whole_failed = whole;
  }
  BandChecks Count() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    BandChecks checks;
    checks.agreed = agreed_;
    checks.differed = differed_;
    checks.failed = failed_;
    for (const auto& group : groups_) checks.kept += group.second.known.size();
    return checks;
  }

 private:
  struct Entry {
    Verdict verdict = Verdict::kUnknown;
    uint32_t failures = 0;  // checks that ran out of memory in a row
    uint32_t wait = 0;      // uses before the next try
    bool whole_failed = false;
    uint64_t last_use = 0;
  };
  struct Group {
    std::map<StepKey, Entry> known;
    uint64_t last_use = 0;
  };

  template <typename Map>
  static typename Map::iterator Oldest(Map& map) {
    return std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
  }

  // The entry of `key`, made if absent: past a cap, the least recently used context goes
  // whole, and within the key's context its least recently used key.
  Entry& Insert(const StepKey& key) {
    auto group = groups_.find(key.context);
    if (group == groups_.end()) {
      while (groups_.size() >= kContextCapacity) groups_.erase(Oldest(groups_));
      group = groups_.emplace(key.context, Group{}).first;
    }
    group->second.last_use = ++clock_;
    auto& known = group->second.known;
    auto it = known.find(key);
    if (it == known.end()) {
      const size_t capacity = std::max<size_t>(1, g_capacity.load(std::memory_order_relaxed));
      while (known.size() >= capacity) known.erase(Oldest(known));
      it = known.emplace(key, Entry{}).first;
    }
    it->second.last_use = ++clock_;
    return it->second;
  }

  ForkSafeMutex mutex_;
  std::map<StepContext, Group> groups_;
  uint64_t clock_ = 0;
  size_t agreed_ = 0, differed_ = 0, failed_ = 0;
};

Verdicts& TheVerdicts() {
  // Never destroyed: passes may run at exit.
  return ProcessWide<Verdicts>();
}

// Bit for bit: sizes, dtype and every value's bits, read through integer views of the same
// width (no copy, whatever the two layouts). Values compared as numbers would take -0 for +0
// and find NaN unequal to itself.
bool SameBits(const torch::Tensor& a, const torch::Tensor& b) {
  if (a.sizes() != b.sizes() || a.scalar_type() != b.scalar_type()) return false;
  torch::ScalarType bits;
  switch (a.element_size()) {
    case 1: bits = torch::kByte; break;
    case 2: bits = torch::kShort; break;
    case 4: bits = torch::kInt; break;
    case 8: bits = torch::kLong; break;
    default: return false;
  }
  return torch::equal(a.view(bits), b.view(bits));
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

// Inside a per-pixel step's band, the convolutions pick the
// kernel the whole step picks: libtorch's rule looks at the batch size and the number of
// values, which a band has fewer of. `samples` is the whole step's batch, and its values are
// the band's times num / den per sample.
struct WholeShape {
  int64_t samples = 0;  // 0: none
  int64_t num = 1, den = 1;
};
thread_local WholeShape t_whole_shape;

class AsWhole {
 public:
  AsWhole(int64_t samples, int64_t num, int64_t den) : saved_(t_whole_shape) {
    t_whole_shape = {samples, num, den};
  }
  ~AsWhole() { t_whole_shape = saved_; }
  AsWhole(const AsWhole&) = delete;
  AsWhole& operator=(const AsWhole&) = delete;

 private:
  WholeShape saved_;
};

// task(k) for k in [0, tasks) on the loops, over the process's free cores: each on one
// libtorch thread, in the calling thread's grad and inference modes, float mode and plain
// pass's thread count (for the kernel choice).
void RunTasks(size_t tasks, const std::function<void(size_t)>& task) {
  const bool inference = c10::InferenceMode::is_enabled();
  const bool grad = at::GradMode::is_enabled();
  const unsigned float_mode = FloatMode();
  const int plain_count = PlainCount();
  const auto in_modes = [&](size_t k) {
    c10::InferenceMode inference_mode(inference);
    at::AutoGradMode grad_mode(grad);
    InFloatMode in_float_mode(float_mode);
    CallingThreadOnly one_thread;
    const int saved = t_task_plain_threads;
    t_task_plain_threads = plain_count;
    struct Restore {
      int saved;
      ~Restore() { t_task_plain_threads = saved; }
    } restore{saved};
    task(k);
  };
  ParallelForOrInTurn(tasks, AvailableCores(), in_modes);
}

// fn() as the plain pass runs it: on the calling thread at its libtorch thread count outside
// the pass, no step of it in bands.
torch::Tensor RunWhole(const std::function<torch::Tensor()>& fn) {
  const int saved = t_banded_passes;
  t_banded_passes = 0;
  struct Restore {
    int saved;
    ~Restore() { t_banded_passes = saved; }
  } restore{saved};
  OpsThreads threads(t_plain_threads);
  return fn();
}

// The step of a banded call: band(n, a, b) is rows [a, b) of sample n along `dim` (2: a
// band is (1, C, (b - a) * out_scale, W'); 1: (1, (b - a) * out_scale, ...)), one_sample(n) is
// the whole step on sample n alone (libtorch's kernel choice for the whole batch), and
// whole() the step over the whole tensor.
struct BandedStep {
  int64_t samples = 0, rows = 0, min_rows = 1, out_scale = 1, dim = 2;
  std::function<torch::Tensor()> whole;
  std::function<torch::Tensor(int64_t)> one_sample;
  std::function<torch::Tensor(int64_t, int64_t, int64_t)> band;
};

// Whether `y`, band [a, b) of sample `n`, has the bits and layout of those rows of `sample`
// (that sample's whole step).
bool BandAgrees(const BandedStep& s, const torch::Tensor& y, const torch::Tensor& sample,
                int64_t a, int64_t b) {
  return y.dim() == sample.dim() && y.suggest_memory_format() == sample.suggest_memory_format() &&
         SameBits(y, sample.narrow(s.dim, a * s.out_scale, (b - a) * s.out_scale));
}

// Every band of samples [first, samples) into `out` (made, in the first band's layout, if
// undefined).
void RunBands(const BandedStep& s, int64_t bands, int64_t first, torch::Tensor& out) {
  std::mutex out_mutex;
  const auto task = [&](size_t k) {
    const int64_t n = first + static_cast<int64_t>(k) / bands;
    const auto [a, b] = BandEdges(s.rows, bands, static_cast<int64_t>(k) % bands);
    const torch::Tensor y = s.band(n, a, b);
    {
      std::lock_guard<std::mutex> lock(out_mutex);
      if (!out.defined()) {
        std::vector<int64_t> sizes = y.sizes().vec();
        sizes[0] = s.samples;
        sizes[static_cast<size_t>(s.dim)] = s.rows * s.out_scale;
        out = torch::empty(sizes, y.options().memory_format(y.suggest_memory_format()));
      }
    }
    out.select(0, n).narrow(s.dim - 1, a * s.out_scale, (b - a) * s.out_scale).copy_(y.select(0, 0));
  };
  RunTasks(static_cast<size_t>((s.samples - first) * bands), task);
}

// Runs the step in bands on the loops, each band on one libtorch thread, and gathers them
// into one tensor.
//
// The first run of a key is its check: the first sample runs whole, as the plain pass runs
// it (on the calling thread at its libtorch thread count), and every band of that sample runs
// on the loops and is compared with the rows of it that it stands for, and dropped; the
// other samples then run in bands. Every band is compared, not only those at the edges: a
// kernel's vector tail, or its blocking, can fall anywhere in a band. One sample's whole step
// is all the check holds beside the step's output. A step whose bands differ runs whole, now
// and from then on. A check that runs out of memory leaves its key to be checked again later
// and the call goes on: without the whole sample, in bands; in a band, whole. Any other
// failure reaches the caller, the key still unchecked.
torch::Tensor Banded(StepKey key, const BandedStep& s) {
  if (s.samples <= 0 || s.rows <= 0) return s.whole();
  const int64_t bands = BandsPerSample(s.samples, s.rows, s.min_rows);
  key.bands = bands;
  Verdicts& verdicts = TheVerdicts();
  const Plan plan = verdicts.Find(key);
  if (plan == Plan::kWhole) return RunWhole(s.whole);
  torch::Tensor out;
  if (plan == Plan::kCheck) {
    CheckInterruption();
    torch::Tensor sample;
    try {
      sample = RunWhole([&] { return s.one_sample(0); });
    } catch (const std::exception& e) {
      if (!IsOutOfMemory(e)) throw;
      verdicts.NoteOutOfMemory(key, /*whole=*/true);
    }
    if (sample.defined()) {
      if (sample.dim() <= s.dim || sample.size(0) != 1 ||
          sample.size(s.dim) != s.rows * s.out_scale ||
          !sample.is_contiguous(sample.suggest_memory_format())) {
        verdicts.Note(key, false);
        return RunWhole(s.whole);
      }
      std::atomic<bool> agree{!g_force_disagreement.load(std::memory_order_relaxed)};
      const auto compare = [&](size_t k) {
        if (!agree.load(std::memory_order_relaxed)) return;
        const auto [a, b] = BandEdges(s.rows, bands, static_cast<int64_t>(k));
        if (!BandAgrees(s, s.band(0, a, b), sample, a, b)) agree = false;
      };
      try {
        RunTasks(static_cast<size_t>(bands), compare);
      } catch (const std::exception& e) {
        if (!IsOutOfMemory(e)) throw;
        verdicts.NoteOutOfMemory(key, /*whole=*/false);
        sample = torch::Tensor();
        return RunWhole(s.whole);
      }
      verdicts.Note(key, agree);
      if (!agree) {
        sample = torch::Tensor();
        return RunWhole(s.whole);
      }
      std::vector<int64_t> sizes = sample.sizes().vec();
      sizes[0] = s.samples;
      out = torch::empty(sizes, sample.options().memory_format(sample.suggest_memory_format()));
      out.narrow(0, 0, 1).copy_(sample);
      sample = torch::Tensor();
      if (s.samples > 1) RunBands(s, bands, 1, out);
      g_banded_steps.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
  }
  RunBands(s, bands, 0, out);
  g_banded_steps.fetch_add(1, std::memory_order_relaxed);
  return out;
}

// Whether the plain pass runs `conv` on `x` with oneDNN (libtorch's rule, with the thread term
// of ManyThreadsTerm: strided, dilated, a batch of 16 or more, a kernel other than 1x1 or more
// than one thread;
// and grouped, a kernel over 3x3, a batch over 1 or more than 20480 input values), for a
// well-formed 4-D float CPU input (anything else goes through the module's own forward, and
// gets its errors). Inside a band of a per-pixel step, for the whole step's input.
bool PlainRunsOneDnn(const torch::nn::Conv2dImpl& conv, const torch::Tensor& x) {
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
  int64_t samples = x.size(0);
  int64_t values = x.numel();
  if (t_whole_shape.samples > 0) {
    samples = t_whole_shape.samples;
    values = x.numel() / x.size(0) * samples * t_whole_shape.num / t_whole_shape.den;
  }
  const auto& stride = *o.stride();
  const auto& dilation = *o.dilation();
  const bool strided = stride[0] != 1 || stride[1] != 1;
  const bool dilated = dilation[0] != 1 || dilation[1] != 1;
  const bool one_by_one = w.size(-1) == 1 && w.size(-2) == 1;
  return (strided || dilated || samples >= 16 || !one_by_one || ManyThreadsTerm()) &&
         (o.groups() > 1 || (w.size(-1) > 3 && w.size(-2) > 3) || samples > 1 || values > 20480);
}

bool UsesChannelsLast(const torch::nn::Conv2dImpl& conv, const torch::Tensor& x) {
  return at::native::mkldnn_conv_use_channels_last(x, conv.weight);
}

// libtorch's own convolution's call of oneDNN: both operands in the layout it picks.
torch::Tensor OneDnnConvolution(const torch::nn::Conv2dImpl& conv, const torch::Tensor& x,
                                int64_t padding_rows) {
  const auto& o = conv.options;
  const torch::Tensor& w = conv.weight;
  const auto format =
      UsesChannelsLast(conv, x) ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous;
  c10::optional<torch::Tensor> bias;
  if (conv.bias.defined()) bias = conv.bias.contiguous();
  const auto& padding = *c10::get<torch::ExpandingArray<2>>(o.padding());
  return at::mkldnn_convolution(x.contiguous(format), w.contiguous(format), bias,
                                {padding_rows, padding[1]}, *o.stride(), *o.dilation(),
                                o.groups());
}

// The batch normalisation (if any) and the ReLU (if asked) after a convolution.
torch::Tensor BnRelu(torch::nn::BatchNorm2dImpl* bn, bool relu, torch::Tensor y) {
  if (bn != nullptr) y = bn->forward(y);
  if (relu) y = torch::relu_(y);
  return y;
}

}  // namespace

BandedPass::BandedPass() : opened_(!OnLoopThread()) {
  if (opened_ && t_banded_passes++ == 0) t_plain_threads = at::get_num_threads();
  one_thread_.emplace(1);
}

BandedPass::~BandedPass() {
  one_thread_.reset();
  if (opened_) --t_banded_passes;
}

bool BandsActive() { return t_banded_passes > 0; }

BandChecks CurrentBandChecks() {
  BandChecks checks = TheVerdicts().Count();
  checks.banded_steps = g_banded_steps.load(std::memory_order_relaxed);
  return checks;
}

void SetBandedTestHooks(const BandedTestHooks& hooks) {
  g_min_work_override = hooks.min_work;
  g_force_disagreement = hooks.force_disagreement;
  g_capacity = hooks.capacity > 0 ? hooks.capacity : kVerdictCapacity;
  g_default_threads_override = hooks.default_threads;
}

torch::Tensor Convolve(torch::nn::Conv2dImpl& conv, const torch::Tensor& x) {
  // Only the thread term of libtorch's rule depends on the thread count: on one thread (a
  // pass's own, or the host's), or in a per-pixel step's band, run what the plain pass runs.
  if ((at::get_num_threads() == 1 || t_whole_shape.samples > 0) && PlainRunsOneDnn(conv, x)) {
    const auto& padding = *c10::get<torch::ExpandingArray<2>>(conv.options.padding());
    return OneDnnConvolution(conv, x, padding[0]);
  }
  return conv.forward(x);
}

torch::Tensor ConvBnRelu(torch::nn::Conv2dImpl& conv, torch::nn::BatchNorm2dImpl* bn, bool relu,
                         const torch::Tensor& x) {
  const auto whole = [&] { return BnRelu(bn, relu, Convolve(conv, x)); };
  const auto& o = conv.options;
  const torch::Tensor& w = conv.weight;
  if (!BandsActive() || !PlainRunsOneDnn(conv, x) || (*o.dilation())[0] != 1 ||
      (bn != nullptr && (bn->is_training() || !bn->options.track_running_stats()))) {
    return whole();
  }
  const auto& stride = *o.stride();
  const auto& padding = *c10::get<torch::ExpandingArray<2>>(o.padding());
  const int64_t pad = padding[0];
  const int64_t taps = w.size(2);
  const int64_t height = x.size(2);
  const int64_t out_rows = (height + 2 * pad - taps) / stride[0] + 1;
  const int64_t out_cols = (x.size(3) + 2 * padding[1] - w.size(3)) / stride[1] + 1;
  if (out_rows <= 0 || out_cols <= 0 ||
      x.size(0) * out_rows * out_cols * w.size(0) * w.size(1) * taps * w.size(3) <
          MinWork(kMinBandedWork)) {
    return whole();
  }
  StepKey key = NewKey(1);
  key.stride = {stride[0], stride[1]};
  key.padding = {padding[0], padding[1]};
  key.dilation = {(*o.dilation())[0], (*o.dilation())[1]};
  key.groups = o.groups();
  key.bias = conv.bias.defined();
  key.bn = bn != nullptr;
  key.relu = relu;
  key.one_dnn = true;
  key.channels_last = UsesChannelsLast(conv, x);
  key.tensors = {LayoutOf(x), LayoutOf(w, false), LayoutOf(conv.bias, false)};
  if (bn != nullptr) {
    key.bn_training = bn->is_training();
    key.bn_tracks = bn->options.track_running_stats();
    key.bn_eps = bn->options.eps();
    for (const torch::Tensor* t : {&bn->weight, &bn->bias, &bn->running_mean, &bn->running_var}) {
      key.tensors.push_back(LayoutOf(*t, false));
    }
  }
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    // Input rows [first, last) make output rows [a, b). Inside the frame they are taken as
    // they are; at its top or bottom edge the slice is padded as the whole is, and the rows
    // that padding adds at the other end are dropped.
    const int64_t first_row = a * stride[0] - pad;
    const int64_t last = (b - 1) * stride[0] - pad + taps;
    torch::Tensor sample = x.narrow(0, n, 1);
    torch::Tensor y;
    if (first_row >= 0 && last <= height) {
      y = OneDnnConvolution(conv, sample.narrow(2, first_row, last - first_row), 0);
    } else {
      int64_t from = std::max<int64_t>(first_row, 0);
      while ((first_row - from + pad) % stride[0] != 0) --from;
      const int64_t to = std::min(last, height);
      y = OneDnnConvolution(conv, sample.narrow(2, from, to - from), pad)
              .narrow(2, (first_row - from + pad) / stride[0], b - a);
    }
    return BnRelu(bn, relu, y);
  };
  BandedStep step;
  step.samples = x.size(0);
  step.rows = out_rows;
  step.min_rows = kMinConvRows;
  step.whole = whole;
  step.one_sample = [&](int64_t n) {
    AsWhole as_whole(x.size(0), 1, 1);
    return BnRelu(bn, relu, Convolve(conv, x.narrow(0, n, 1)));
  };
  step.band = band;
  return Banded(std::move(key), step);
}

void AddRelu(torch::Tensor& out, const torch::Tensor& identity) {
  if (!BandsActive() || out.dim() != 4 || identity.sizes() != out.sizes() ||
      !out.device().is_cpu() || out.numel() < MinWork(kMinBandedValues)) {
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

torch::Tensor MapRows(const char* name, const StepModules& modules,
                      const std::vector<torch::Tensor>& inputs, const std::vector<int64_t>& scales,
                      int64_t out_scale,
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
  if (rows <= 0 || values < MinWork(kMinBandedValues)) return whole();
  StepKey key = NewKey(2);
  key.name = name;
  key.scales = scales;
  key.out_scale = out_scale;
  for (const torch::Tensor& t : inputs) key.tensors.push_back(LayoutOf(t));
  AddModules(key, modules);
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    AsWhole as_whole(samples, rows, b - a);
    std::vector<torch::Tensor> parts;
    for (size_t i = 0; i < inputs.size(); ++i) {
      parts.push_back(inputs[i].narrow(0, n, 1).narrow(2, a * scales[i], (b - a) * scales[i]));
    }
    return step(parts);
  };
  BandedStep banded;
  banded.samples = samples;
  banded.rows = rows;
  banded.min_rows = kMinMapRows;
  banded.out_scale = out_scale;
  banded.whole = whole;
  banded.one_sample = [&](int64_t n) { return band(n, 0, rows); };
  banded.band = band;
  return Banded(std::move(key), banded);
}

torch::Tensor MapChannels(const char* name, const StepModules& modules, const torch::Tensor& input,
                          const std::function<torch::Tensor(const torch::Tensor&)>& step) {
  const auto whole = [&] { return step(input); };
  if (!BandsActive() || input.dim() < 2 || input.size(0) == 0 || !input.device().is_cpu() ||
      input.numel() < MinWork(kMinBandedValues)) {
    return whole();
  }
  const int64_t samples = input.size(0);
  const int64_t channels = input.size(1);
  StepKey key = NewKey(3);
  key.name = name;
  key.tensors = {LayoutOf(input)};
  AddModules(key, modules);
  const auto band = [&](int64_t n, int64_t a, int64_t b) {
    AsWhole as_whole(samples, channels, b - a);
    return step(input.narrow(0, n, 1).narrow(1, a, b - a));
  };
  BandedStep banded;
  banded.samples = samples;
  banded.rows = channels;
  banded.dim = 1;
  banded.whole = whole;
  banded.one_sample = [&](int64_t n) { return band(n, 0, channels); };
  banded.band = band;
  return Banded(std::move(key), banded);
}

torch::Tensor PlainStep(const std::function<torch::Tensor()>& step) {
  return BandsActive() ? RunWhole(step) : step();
}

}  // namespace mivra

// The network classes on the host: torch.nn.Module subclasses whose children are the
// host's own layers (Conv2d, BatchNorm2d, ReLU, Sequential, ModuleList, ...) in the tree the
// weight file names. The layers are made by the core (libtorch modules) and mirrored: each
// host layer's parameters and buffers are the core layer's very tensors (the same tensor
// objects, not copies), so loading, in-place edits, `to` and gradients act on both at once.
// Every host object that mirrors a core module is noted in a registry (a weak mapping from
// the host object to its core module); a host object whose children all have a core gets a
// core of its own, and its forward runs there in one C++ call. Host-built pieces (a host
// downsample, a builder overridden by a subclass) have no core: their forward goes through
// the children, as torch.nn would run it.
// Built by hand rather than with torch::python::bind_module: that makes pybind11 classes,
// not torch.nn.Module subclasses with host attributes and PyTorch's own state_dict wording,
// and pybind11 takes a host function named __init__ for one of its own constructors (it
// crashed on these classes); it would also bring torch's Python headers into the binding.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <torch/nn/functional/upsampling.h>

#include "mivra/network/state_dict.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/module_state.h"
#include "pymivra/network/tensors.h"

namespace pymivra {

namespace {

using namespace pybind11::literals;  // NOLINT: "name"_a keywords

struct HostClasses {
  py::object basic_block, bottleneck, hr_module, hr_net;
};
HostClasses& Classes() {
  static auto* classes = new HostClasses();
  return *classes;
}

py::object Nn() { return py::module_::import("torch.nn"); }
py::object NnModule() { return Nn().attr("Module"); }

// ---------------------------------------------------------------------------------------
// Host objects and their core modules

struct CoreEntry {
  std::shared_ptr<torch::nn::Module> core;
  // The host's batch normalisations under this object and their core twins, listed at the
  // first forward: their training flags are copied to the core before every pass.
  bool norms_listed = false;
  std::vector<std::pair<py::object, std::shared_ptr<torch::nn::BatchNorm2dImpl>>> norms;
};

// Host object -> capsule of its CoreEntry. Weak keys: an entry goes with its host object.
// Kept for the life of the process (never released at exit, when the interpreter is gone).
py::object& Registry() {
  // Made under the GIL, not in a one-time set-up: making it runs host code, during which
  // another thread may take the GIL and ask for it (it would wait on the set-up holding the
  // GIL). The first one made is kept.
  static py::object* registry = nullptr;
  if (registry == nullptr) {
    py::object made = py::module_::import("weakref").attr("WeakKeyDictionary")();
    if (registry == nullptr) registry = new py::object(std::move(made));
  }
  return *registry;
}

void Register(py::handle host, std::shared_ptr<torch::nn::Module> core) {
  auto* entry = new CoreEntry();
  entry->core = std::move(core);
  py::capsule capsule(entry, [](void* p) { delete static_cast<CoreEntry*>(p); });
  Registry()[host] = capsule;
}

// The registry's entry of a host object, with the capsule that owns it: host code may run
// while the entry is in use (another thread then takes the GIL), and a registration of the
// same object meanwhile replaces the capsule in the registry.
struct HeldEntry {
  py::object capsule;
  CoreEntry* entry = nullptr;
};

HeldEntry EntryOf(py::handle host) {
  if (host.is_none() || !py::isinstance(host, NnModule())) return {};
  py::object capsule = Registry().attr("get")(host);
  if (capsule.is_none()) return {};
  auto* entry =
      static_cast<CoreEntry*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
  return {std::move(capsule), entry};
}

template <typename T>
std::shared_ptr<T> CoreAs(py::handle host) {
  const HeldEntry held = EntryOf(host);
  return held.entry ? std::dynamic_pointer_cast<T>(held.entry->core) : nullptr;
}

// A core buffer that the host replaced (`to(dtype)` makes new buffers where it converts
// parameters in place) takes the host's tensor.
void FollowBuffer(torch::Tensor& core, py::handle buffers, const char* name) {
  PyObject* host = PyDict_GetItemString(buffers.ptr(), name);
  if (host == nullptr || !THPVariable_Check(host)) return;
  const torch::Tensor& tensor = THPVariable_Unpack(host);
  if (!tensor.is_same(core)) core = tensor;
}

// The core behind `host`, ready for a pass: the training flags of the host's batch
// normalisations (the only layers whose pass depends on the mode) copied to the core, so
// that train()/eval() on any child reaches the core forward, and their buffers followed.
// Null without a core. Host code runs in between (the flags are host attributes), so another
// thread may get ready the same object meanwhile: the list of normalisations is made apart
// and kept whole, and walked over a copy.
template <typename T>
std::shared_ptr<T> ReadyCore(py::handle host) {
  const HeldEntry held = EntryOf(host);
  CoreEntry* entry = held.entry;
  if (!entry) return nullptr;
  auto core = std::dynamic_pointer_cast<T>(entry->core);
  if (!core) return nullptr;
  if (!entry->norms_listed) {
    decltype(entry->norms) norms;
    py::object norm_type = Nn().attr("BatchNorm2d");
    for (auto child : host.attr("modules")()) {
      if (!py::isinstance(child, norm_type)) continue;
      if (auto norm = CoreAs<torch::nn::BatchNorm2dImpl>(child)) {
        norms.emplace_back(py::reinterpret_borrow<py::object>(child), std::move(norm));
      }
    }
    if (!entry->norms_listed) {
      entry->norms = std::move(norms);
      entry->norms_listed = true;
    }
  }
  const auto norms = entry->norms;
  for (const auto& [host_norm, norm] : norms) {
    const bool training = host::Truthy(host_norm.attr("training"));
    if (norm->is_training() != training) norm->train(training);
    py::object buffers = host_norm.attr("_buffers");
    FollowBuffer(norm->running_mean, buffers, "running_mean");
    FollowBuffer(norm->running_var, buffers, "running_var");
    FollowBuffer(norm->num_batches_tracked, buffers, "num_batches_tracked");
  }
  return core;
}

// A core tensor as the host's Parameter: the same tensor object, only its host class set.
py::object AsParameter(const torch::Tensor& tensor) {
  py::object out = py::cast(tensor);
  py::object parameter = Nn().attr("Parameter");
  if (!py::isinstance(out, parameter)) out.attr("__class__") = parameter;
  return out;
}

py::tuple Pair(const torch::ExpandingArray<2>& a) { return py::make_tuple((*a)[0], (*a)[1]); }

// The host layer or container of a core one (its tensors shared), noted in the registry.
// Layers are first made on the meta device, so that nothing is allocated twice.
py::object Mirror(const std::shared_ptr<torch::nn::Module>& core) {
  py::object nn = Nn();
  py::object host;
  if (auto* conv = core->as<torch::nn::Conv2d>()) {
    const auto& o = conv->options;
    host = nn.attr("Conv2d")(o.in_channels(), o.out_channels(), Pair(o.kernel_size()),
                             "stride"_a = Pair(o.stride()),
                             "padding"_a = Pair(c10::get<torch::ExpandingArray<2>>(o.padding())),
                             "dilation"_a = Pair(o.dilation()), "groups"_a = o.groups(),
                             "bias"_a = o.bias(), "device"_a = "meta");
    host.attr("weight") = AsParameter(conv->weight);
    if (o.bias()) host.attr("bias") = AsParameter(conv->bias);
  } else if (auto* norm = core->as<torch::nn::BatchNorm2d>()) {
    const auto& o = norm->options;
    host = nn.attr("BatchNorm2d")(o.num_features(), "eps"_a = o.eps(),
                                  "momentum"_a = o.momentum().value(), "device"_a = "meta");
    host.attr("weight") = AsParameter(norm->weight);
    host.attr("bias") = AsParameter(norm->bias);
    py::object buffers = host.attr("_buffers");
    buffers["running_mean"] = py::cast(norm->running_mean);
    buffers["running_var"] = py::cast(norm->running_var);
    buffers["num_batches_tracked"] = py::cast(norm->num_batches_tracked);
  } else if (auto* relu = core->as<torch::nn::ReLU>()) {
    host = nn.attr("ReLU")("inplace"_a = relu->options.inplace());
  } else if (auto* upsample = core->as<torch::nn::Upsample>()) {
    host = nn.attr("Upsample")("scale_factor"_a = upsample->options.scale_factor().value().at(0),
                               "mode"_a = "nearest");
  } else if (auto* softmax = core->as<torch::nn::Softmax>()) {
    host = nn.attr("Softmax")("dim"_a = softmax->options.dim());
  } else if (core->as<torch::nn::Sigmoid>()) {
    host = nn.attr("Sigmoid")();
  } else if (auto seq = std::dynamic_pointer_cast<mivra::Sequence>(core)) {
    py::list items;
    for (size_t i = 0; i < seq->size(); ++i) items.append(Mirror(seq->at(i)));
    host = nn.attr("Sequential")(*items);
  } else if (auto list = std::dynamic_pointer_cast<mivra::BranchList>(core)) {
    py::list items;
    for (size_t i = 0; i < list->size(); ++i) {
      items.append(list->at(i) ? Mirror(list->at(i)) : py::object(py::none()));
    }
    host = nn.attr("ModuleList")(items);
  } else if (auto rows = std::dynamic_pointer_cast<mivra::FuseRows>(core)) {
    py::list items;
    for (size_t i = 0; i < rows->size(); ++i) items.append(Mirror(rows->at(i)));
    host = nn.attr("ModuleList")(items);
  } else {
    throw std::logic_error("no host layer for the core module " + core->name());
  }
  Register(host, core);
  return host;
}

// nn.Sequential of host modules; with a core when every entry has one (residual blocks, or
// multi-resolution units for a stage).
template <typename Core, typename Entry>
py::object HostSequential(const py::list& items) {
  py::object host = Nn().attr("Sequential")(*items);
  auto core = std::make_shared<Core>();
  for (auto item : items) {
    auto entry = CoreAs<Entry>(item);
    if (!entry) return host;
    core->Add(entry);
  }
  Register(host, core);
  return host;
}

// ---------------------------------------------------------------------------------------
// Class making

// The class's docstring: what its members are, and how far the host's edits reach.
std::string TreeDoc(const std::string& members) {
  return members +
         " as torch.nn layers holding the very tensors the module's C++ forward runs on. "
         "Replacing a child from the host does not reach that forward (edit the child's "
         "tensors or its mode instead); one made with host-built layers (a host downsample, "
         "an overridden builder method) runs through its children.";
}

py::object MakeHostClass(const char* name, const std::string& doc) {
  py::dict attrs;
  attrs["__module__"] = "mivra";
  attrs["__qualname__"] = name;
  attrs["__doc__"] = doc;
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(NnModule()), attrs);
}

template <typename F>
void AddMethod(py::object cls, const char* name, F&& f) {
  // pybind11 treats a function named "__init__" as the constructor of one of its own
  // types; these classes are host classes, so the initialiser goes by another name.
  const bool init = std::string(name) == "__init__";
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(init ? "initialise" : name),
                                    py::is_method(cls));
}

std::string ClassName(py::handle self) {
  return py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
}

// The module's tensors under their state-dict names, in order (the host tree's own).
mivra::NamedTensors OwnTensors(py::handle self) {
  py::object state = NnModule().attr("state_dict")(self, "keep_vars"_a = true);
  mivra::NamedTensors out;
  for (auto item : state.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    out.emplace_back(py::str(pair[0]).cast<std::string>(), THPVariable_Unpack(pair[1].ptr()));
  }
  return out;
}

// state_dict(*, destination=None, prefix='', keep_vars=False): torch.nn's own over the tree.
py::object StateDictMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, destination, prefix, keep_vars] = host::BindMethodArgs(
      "state_dict",
      {"self", {"destination", py::none()}, {"prefix", py::str("")},
       {"keep_vars", py::bool_(false)}},
      self, args, kwargs);
  return NnModule().attr("state_dict")(self, "destination"_a = destination, "prefix"_a = prefix,
                                       "keep_vars"_a = keep_vars);
}

// PyTorch's wording; unlike torch.nn, a load that fails copies nothing.
py::object LoadStateDictMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, state_dict, strict] = host::BindMethodArgs(
      "load_state_dict", {"self", "state_dict", {"strict", py::bool_(true)}}, self, args, kwargs);
  py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
  if (!py::isinstance(state_dict, mapping_type)) {
    throw py::type_error("Expected state_dict to be dict-like, got " +
                         py::str(py::type::handle_of(state_dict)).cast<std::string>() + ".");
  }
  const std::string class_name = ClassName(self);
  mivra::NamedTensors state;
  for (auto item : state_dict.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string key = py::str(pair[0]).cast<std::string>();
    if (!THPVariable_Check(pair[1].ptr())) {
      throw mivra::RuntimeError("Error(s) in loading state_dict for " + class_name +
                                ":\n\tWhile copying the parameter named \"" + key +
                                "\", expected torch.Tensor or Tensor-like object from "
                                "checkpoint but received " +
                                py::str(py::type::handle_of(pair[1])).cast<std::string>());
    }
    state.emplace_back(key, THPVariable_Unpack(pair[1].ptr()));
  }
  mivra::LoadResult result =
      mivra::LoadStateDict(OwnTensors(self), state, host::Truthy(strict), class_name);
  py::object incompatible =
      py::module_::import("torch.nn.modules.module").attr("_IncompatibleKeys");
  return incompatible(py::cast(result.missing_keys), py::cast(result.unexpected_keys));
}

void AddCommonMethods(py::object cls) {
  AddMethod(cls, "state_dict", &StateDictMethod);
  AddMethod(cls, "load_state_dict", &LoadStateDictMethod);
}

py::object Call(py::handle module, py::handle x) { return module(x); }

torch::Tensor Interpolate(const torch::Tensor& x, int64_t height, int64_t width) {
  namespace F = torch::nn::functional;
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>{height, width})
                               .mode(torch::kBilinear)
                               .align_corners(false));
}

// A channel count that sizes a layer: int() of the host value, within the network's bound.
int64_t LayerChannels(py::handle value, const char* what) {
  const int64_t channels = host::HostInt64(value);
  mivra::CheckLayerSize(channels, static_cast<int64_t>(mivra::kMaxChannels), what);
  return channels;
}

// A block count handed to range(): at most kMaxBlocks (0 or less still gives one block).
int64_t BlockCount(py::handle value, const char* what) {
  const int64_t count = RangeInt(value);
  mivra::CheckLayerSize(std::max<int64_t>(count, 1), mivra::kMaxBlocks, what);
  return count;
}

// The blocks of a branch or layer: block(inplanes, planes, stride, downsample), then
// block(out, planes) for every further one, through the host's class (any block class).
py::object MakeBlocks(py::handle block, int64_t inplanes, int64_t planes, int64_t stride,
                      int64_t out_channels, int64_t count,
                      const std::function<void()>& after_first = {}) {
  py::object downsample = py::none();
  if (stride != 1 || inplanes != out_channels) {
    downsample = Mirror(mivra::Shortcut(inplanes, out_channels, stride));
  }
  py::list blocks;
  blocks.append(block(inplanes, planes, stride, downsample));
  if (after_first) after_first();
  for (int64_t k = 1; k < count; ++k) blocks.append(block(out_channels, planes));
  return HostSequential<mivra::Sequence, mivra::TensorModule>(blocks);
}

// ---------------------------------------------------------------------------------------
// Residual blocks

template <typename Block>
py::object MakeBlockClass(const char* name, int64_t expansion) {
  py::object cls = MakeHostClass(name, TreeDoc("Residual block: conv1, bn1, ..., downsample"));
  cls.attr("expansion") = expansion;
  const std::string init_name = std::string(name) + ".__init__";
  AddMethod(cls, "__init__", [init_name](py::object self, py::args args, py::kwargs kwargs) {
    auto [bound_self, inplanes_arg, planes_arg, stride_arg, downsample] = host::BindMethodArgs(
        init_name.c_str(),
        {"self", "inplanes", "planes", {"stride", py::int_(1)}, {"downsample", py::none()}}, self,
        args, kwargs);
    const int64_t inplanes = host::HostInt64(inplanes_arg);
    const int64_t planes = host::HostInt64(planes_arg);
    const int64_t stride = host::HostInt64(stride_arg);
    auto downsample_core = CoreAs<mivra::TensorModule>(downsample);
    auto core = std::make_shared<Block>(inplanes, planes, stride, downsample_core);
    NnModule().attr("__init__")(self);
    for (const auto& child : core->named_children()) {
      if (child.key() != "downsample") self.attr(child.key().c_str()) = Mirror(child.value());
    }
    self.attr("downsample") = downsample;
    self.attr("stride") = py::int_(stride);
    if (downsample.is_none() || downsample_core) Register(self, core);
  });
  AddMethod(cls, "forward", [](py::object self, py::object x) -> py::object {
    if (auto core = ReadyCore<Block>(self)) {
      torch::Tensor input = TensorArg(x, "x");
      torch::Tensor out;
      {
        host::WithoutGil release;
        out = core->forward(input);
      }
      return py::cast(out);
    }
    py::object relu = self.attr("relu");
    py::object out = Call(relu, Call(self.attr("bn1"), Call(self.attr("conv1"), x)));
    out = Call(self.attr("bn2"), Call(self.attr("conv2"), out));
    if (std::is_same_v<Block, mivra::Bottleneck>) {
      out = Call(self.attr("bn3"), Call(self.attr("conv3"), Call(relu, out)));
    }
    py::object downsample = self.attr("downsample");
    py::object identity = downsample.is_none() ? x : Call(downsample, x);
    out.attr("add_")(identity);
    return Call(relu, out);
  });
  AddCommonMethods(cls);
  return cls;
}

// ---------------------------------------------------------------------------------------
// Multi-resolution module

py::object ModuleInit(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, num_branches, blocks, num_blocks, num_inchannels, num_channels, fuse_method,
        multi_scale_output] =
      host::BindMethodArgs("HighResolutionModule.__init__",
                           {"self", "num_branches", "blocks", "num_blocks", "num_inchannels",
                            "num_channels", "fuse_method", {"multi_scale_output", py::bool_(true)}},
                           self, args, kwargs);
  NnModule().attr("__init__")(self);
  self.attr("_check_branches")(num_branches, blocks, num_blocks, num_inchannels, num_channels);
  self.attr("num_inchannels") = num_inchannels;
  self.attr("fuse_method") = fuse_method;
  self.attr("num_branches") = num_branches;
  self.attr("multi_scale_output") = multi_scale_output;
  py::object branches =
      self.attr("_make_branches")(num_branches, blocks, num_blocks, num_channels);
  self.attr("branches") = branches;
  py::object fuse_layers = self.attr("_make_fuse_layers")();
  self.attr("fuse_layers") = fuse_layers;
  self.attr("relu") = Mirror(mivra::InplaceRelu().ptr());

  // A core of its own when the builders' results have one and the shape forward indexes.
  if (!py::isinstance<py::int_>(num_branches)) return py::none();
  const int64_t n = RangeInt(num_branches);
  auto branch_core = CoreAs<mivra::BranchList>(branches);
  auto fuse_core = CoreAs<mivra::FuseRows>(fuse_layers);
  if (!fuse_layers.is_none() && !fuse_core) return py::none();
  if (!mivra::HighResolutionModule::Fits(n, branch_core.get(), fuse_core.get())) {
    return py::none();
  }
  auto relu = CoreAs<torch::nn::ReLUImpl>(self.attr("relu"));
  Register(self, std::make_shared<mivra::HighResolutionModule>(
                     n, host::Truthy(multi_scale_output), branch_core, fuse_core,
                     torch::nn::ReLU(relu)));
  return py::none();
}

py::object CheckBranchesMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, num_branches, blocks, num_blocks, num_inchannels, num_channels] =
      host::BindMethodArgs(
          "_check_branches",
          {"self", "num_branches", "blocks", "num_blocks", "num_inchannels", "num_channels"},
          self, args, kwargs);
  mivra::CheckBranches(RangeInt(num_branches), py::len(num_blocks), py::len(num_channels),
                       py::len(num_inchannels));
  return py::none();
}

py::object MakeOneBranchMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, branch_index, block, num_blocks, num_channels, stride_arg] =
      host::BindMethodArgs("_make_one_branch",
                           {"self", "branch_index", "block", "num_blocks", "num_channels",
                            {"stride", py::int_(1)}},
                           self, args, kwargs);
  py::object num_inchannels = self.attr("num_inchannels");
  const int64_t in_channels = LayerChannels(num_inchannels[branch_index], "num_inchannels entries");
  const int64_t out_channels =
      LayerChannels(py::object(num_channels[branch_index]) * py::object(block.attr("expansion")),
                    "num_channels entries times the block's expansion");
  const int64_t stride = host::HostInt64(stride_arg);
  const int64_t planes = LayerChannels(num_channels[branch_index], "num_channels entries");
  const int64_t count = BlockCount(num_blocks[branch_index], "num_blocks entries");
  // The shared list holds the branch's output channels from the second block on.
  return MakeBlocks(block, in_channels, planes, stride, out_channels, count, [&] {
    num_inchannels[branch_index] = py::int_(out_channels);
  });
}

py::object MakeBranchesMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, num_branches, block, num_blocks, num_channels] = host::BindMethodArgs(
      "_make_branches", {"self", "num_branches", "block", "num_blocks", "num_channels"}, self,
      args, kwargs);
  const int64_t n = RangeInt(num_branches);
  mivra::CheckLayerSize(n, mivra::kMaxBranches, "num_branches");
  py::list branches;
  py::object make_one = self.attr("_make_one_branch");
  auto core = std::make_shared<mivra::BranchList>();
  bool all_core = true;
  for (int64_t i = 0; i < n; ++i) {
    py::object branch = make_one(i, block, num_blocks, num_channels);
    branches.append(branch);
    auto branch_core = CoreAs<mivra::Sequence>(branch);
    all_core = all_core && (branch_core || branch.is_none());
    core->Append(branch_core);
  }
  py::object host = Nn().attr("ModuleList")(branches);
  if (all_core) Register(host, core);
  return host;
}

py::object MakeFuseLayersMethod(py::object self, py::args args, py::kwargs kwargs) {
  host::BindMethodArgs("_make_fuse_layers", {"self"}, self, args, kwargs);
  const int64_t n = RangeInt(self.attr("num_branches"));
  if (n == 1) return py::none();
  mivra::CheckLayerSize(n, mivra::kMaxBranches, "num_branches");
  py::object num_inchannels = self.attr("num_inchannels");
  std::vector<double> channels;
  for (int64_t j = 0; j < n; ++j) {
    channels.push_back(static_cast<double>(
        LayerChannels(num_inchannels[py::int_(j)], "num_inchannels entries")));
  }
  return Mirror(mivra::MakeFuseLayers(n, channels, host::Truthy(self.attr("multi_scale_output"))));
}

// The pass through the children, for a module without a core.
py::list ModuleForwardByChildren(py::object self, py::object x) {
  const int64_t n = RangeInt(self.attr("num_branches"));
  py::object branches = self.attr("branches");
  if (n == 1) {
    py::list out;
    out.append(Call(branches[py::int_(0)], x[py::int_(0)]));
    return out;
  }
  for (int64_t i = 0; i < n; ++i) x[py::int_(i)] = Call(branches[py::int_(i)], x[py::int_(i)]);
  std::vector<torch::Tensor> xs;
  for (int64_t i = 0; i < n; ++i) xs.push_back(TensorArg(x[py::int_(i)], "x"));
  py::object fuse_layers = self.attr("fuse_layers");
  py::object relu = self.attr("relu");
  py::list out;
  const py::ssize_t rows = py::len(fuse_layers);
  for (py::ssize_t i = 0; i < rows; ++i) {
    py::object row = fuse_layers[py::int_(i)];
    auto term = [&](int64_t j) { return TensorArg(Call(row[py::int_(j)], x[py::int_(j)]), "x"); };
    torch::Tensor y = i == 0 ? xs[0] : term(0);
    for (int64_t j = 1; j < n; ++j) {
      if (j == i) {
        y = y + xs[j];
      } else if (j > i) {
        y = y + Interpolate(term(j), xs[i].size(2), xs[i].size(3));
      } else {
        y = y + term(j);
      }
    }
    out.append(Call(relu, py::cast(y)));
  }
  return out;
}

py::object ModuleForward(py::object self, py::object x) {
  auto core = ReadyCore<mivra::HighResolutionModule>(self);
  if (!core) return ModuleForwardByChildren(self, x);
  std::vector<torch::Tensor> inputs;
  const py::ssize_t n = py::len(x);
  for (py::ssize_t i = 0; i < n; ++i) inputs.push_back(TensorArg(x[py::int_(i)], "x"));
  std::vector<torch::Tensor> outputs;
  {
    host::WithoutGil release;
    outputs = core->forward(inputs);
  }
  if (core->num_branches() > 1) {
    for (size_t i = 0; i < inputs.size(); ++i) x[py::int_(i)] = py::cast(inputs[i]);
  }
  py::list out;
  for (const auto& t : outputs) out.append(py::cast(t));
  return out;
}

py::object MakeModuleClass() {
  py::object cls = MakeHostClass(
      "HighResolutionModule", TreeDoc("Multi-resolution unit: branches, fuse_layers and relu"));
  AddMethod(cls, "__init__", &ModuleInit);
  AddMethod(cls, "_check_branches", &CheckBranchesMethod);
  AddMethod(cls, "_make_one_branch", &MakeOneBranchMethod);
  AddMethod(cls, "_make_branches", &MakeBranchesMethod);
  AddMethod(cls, "_make_fuse_layers", &MakeFuseLayersMethod);
  AddMethod(cls, "get_num_inchannels",
            [](py::object self) { return self.attr("num_inchannels"); });
  AddMethod(cls, "forward", &ModuleForward);
  AddCommonMethods(cls);
  return cls;
}

// ---------------------------------------------------------------------------------------
// The network

py::object MakeLayerMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, block, inplanes_arg, planes_arg, blocks_arg, stride_arg] =
      host::BindMethodArgs("_make_layer",
                           {"self", "block", "inplanes", "planes", "blocks", {"stride", py::int_(1)}},
                           self, args, kwargs);
  const int64_t inplanes = LayerChannels(inplanes_arg, "inplanes");
  const int64_t planes = LayerChannels(planes_arg, "planes");
  const int64_t stride = host::HostInt64(stride_arg);
  const int64_t expansion = host::HostInt64(block.attr("expansion"));
  const int64_t out_channels = planes * expansion;
  mivra::CheckLayerSize(out_channels, static_cast<int64_t>(mivra::kMaxChannels),
                        "planes times the block's expansion");
  const int64_t count = BlockCount(blocks_arg, "blocks");
  return MakeBlocks(block, inplanes, planes, stride, out_channels, count);
}

py::object MakeTransitionLayerMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, pre_arg, cur_arg] = host::BindMethodArgs(
      "_make_transition_layer", {"self", "num_channels_pre_layer", "num_channels_cur_layer"},
      self, args, kwargs);
  // Equal entries (compared unconverted, so 48 and 48.0) pass through; the others size layers.
  auto read = [](py::handle list, const char* what) {
    std::vector<double> out;
    for (auto entry : list) {
      LayerChannels(entry, what);
      out.push_back(host::HostFloat(entry));
    }
    return out;
  };
  const std::vector<double> pre = read(pre_arg, "num_channels_pre_layer entries");
  const std::vector<double> cur = read(cur_arg, "num_channels_cur_layer entries");
  mivra::CheckLayerSize(static_cast<int64_t>(cur.size()), mivra::kMaxBranches,
                        "the number of current branches");
  return Mirror(mivra::MakeTransitionLayer(pre, cur));
}

py::object MakeStageMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, layer_config, num_inchannels, multi_scale_output] = host::BindMethodArgs(
      "_make_stage",
      {"self", "layer_config", "num_inchannels", {"multi_scale_output", py::bool_(true)}}, self,
      args, kwargs);
  py::object num_modules = layer_config["NUM_MODULES"];
  py::object num_branches = layer_config["NUM_BRANCHES"];
  py::object num_blocks = layer_config["NUM_BLOCKS"];
  py::object num_channels = layer_config["NUM_CHANNELS"];
  py::object block = host::ModuleAttr("blocks_dict")[layer_config["BLOCK"]];
  py::object fuse_method = layer_config["FUSE_METHOD"];
  const int64_t count = RangeInt(num_modules);
  if (count > mivra::kMaxModules) mivra::CheckLayerSize(count, mivra::kMaxModules, "NUM_MODULES");
  const bool multi_scale = host::Truthy(multi_scale_output);
  py::list modules;
  for (int64_t i = 0; i < count; ++i) {
    const bool reset_multi_scale_output = multi_scale || i != count - 1;
    py::object unit = Classes().hr_module(num_branches, block, num_blocks, num_inchannels,
                                          num_channels, fuse_method,
                                          py::bool_(reset_multi_scale_output));
    modules.append(unit);
    num_inchannels = unit.attr("get_num_inchannels")();
  }
  return py::make_tuple(HostSequential<mivra::Stage, mivra::HighResolutionModule>(modules),
                        num_inchannels);
}

py::object MakeHeadMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, x, x_skip] =
      host::BindMethodArgs("_make_head", {"self", "x", "x_skip"}, self, args, kwargs);
  torch::Tensor up = TensorArg(Call(self.attr("upsample"), x), "x");
  torch::Tensor joined = torch::cat({up, TensorArg(x_skip, "x_skip")}, 1);
  return Call(self.attr("head"), py::cast(joined));
}

py::object NetInit(py::object self, py::args args, py::kwargs kwargs) {
  // Keywords besides the configuration are accepted and ignored.
  py::kwargs config_kwarg;
  if (kwargs.contains("config")) config_kwarg["config"] = kwargs["config"];
  auto [bound_self, config_arg] = host::BindMethodArgs("HighResolutionNet.__init__",
                                                       {"self", "config"}, self, args, config_kwarg);
  // Every number is checked before anything is allocated.
  const mivra::NetConfig config = ReadNetConfig(config_arg);
  NnModule().attr("__init__")(self);
  self.attr("inplanes") = py::int_(mivra::kStemChannels);
  mivra::NetLayers layers;
  layers.MakeStem();
  self.attr("conv1") = Mirror(layers.conv1.ptr());
  self.attr("bn1") = Mirror(layers.bn1.ptr());
  self.attr("conv2") = Mirror(layers.conv2.ptr());
  self.attr("bn2") = Mirror(layers.bn2.ptr());
  self.attr("relu") = Mirror(layers.relu.ptr());
  self.attr("layer1") = self.attr("_make_layer")(Classes().bottleneck, 64, 64, 4);

  py::object extra = config_arg["MODEL"]["EXTRA"];
  py::object blocks_dict = host::ModuleAttr("blocks_dict");
  py::object previous = py::list();
  previous.attr("append")(256);
  for (int s = 0; s < 3; ++s) {
    const std::string stage = std::to_string(s + 2);
    const std::string transition = "transition" + std::to_string(s + 1);
    py::object stage_config = extra[py::str("STAGE" + stage)];
    self.attr(("stage" + stage + "_cfg").c_str()) = stage_config;
    py::object num_channels = stage_config["NUM_CHANNELS"];
    py::object expansion = blocks_dict[stage_config["BLOCK"]].attr("expansion");
    py::list channels;
    for (py::ssize_t i = 0, n = py::len(num_channels); i < n; ++i) {
      channels.append(py::object(num_channels[py::int_(i)]) * expansion);
    }
    self.attr(transition.c_str()) = self.attr("_make_transition_layer")(previous, channels);
    py::object result = s == 2 ? self.attr("_make_stage")(stage_config, channels,
                                                          "multi_scale_output"_a = true)
                               : self.attr("_make_stage")(stage_config, channels);
    py::tuple pair = py::module_::import("builtins").attr("tuple")(result);
    if (pair.size() != 2) {
      throw py::value_error("_make_stage must return a pair, got " +
                            std::to_string(pair.size()) + " values");
    }
    self.attr(("stage" + stage).c_str()) = pair[0];
    previous = pair[1];
  }
  py::object sum = py::module_::import("builtins").attr("sum")(previous);
  const int64_t head_channels = host::HostInt64(sum + py::int_(self.attr("inplanes")));
  layers.MakeHead(head_channels, config);
  self.attr("upsample") = Mirror(layers.upsample.ptr());
  self.attr("head") = Mirror(layers.head);

  // A core of its own when every builder's result has one.
  layers.layer1 = CoreAs<mivra::Sequence>(self.attr("layer1"));
  bool all_core = layers.layer1 != nullptr;
  for (int s = 0; s < 3; ++s) {
    layers.transitions[s] =
        CoreAs<mivra::BranchList>(self.attr(("transition" + std::to_string(s + 1)).c_str()));
    layers.stages[s] = CoreAs<mivra::Stage>(self.attr(("stage" + std::to_string(s + 2)).c_str()));
    all_core = all_core && layers.transitions[s] && layers.stages[s];
  }
  if (all_core) Register(self, std::make_shared<mivra::HighResolutionNet>(config, std::move(layers)));
  return py::none();
}

// The pass through the children, for a network without a core.
py::object NetForwardByChildren(py::object self, py::object input) {
  py::object relu = self.attr("relu");
  py::object x = Call(self.attr("conv1"), input);
  py::object x_skip = x.attr("clone")();
  x = Call(relu, Call(self.attr("bn1"), x));
  x = Call(relu, Call(self.attr("bn2"), Call(self.attr("conv2"), x)));
  x = Call(self.attr("layer1"), x);
  py::list y_list;
  for (int s = 0; s < 3; ++s) {
    const std::string stage = std::to_string(s + 2);
    py::object transition = self.attr(("transition" + std::to_string(s + 1)).c_str());
    const int64_t branches = RangeInt(self.attr(("stage" + stage + "_cfg").c_str())["NUM_BRANCHES"]);
    py::list x_list;
    for (int64_t i = 0; i < branches; ++i) {
      py::object entry = transition[py::int_(i)];
      py::object source = s == 0 ? x : (entry.is_none() ? y_list[py::int_(i)] : y_list[py::int_(-1)]);
      x_list.append(entry.is_none() ? source : Call(entry, source));
    }
    y_list = py::list(Call(self.attr(("stage" + stage).c_str()), x_list));
  }
  std::vector<torch::Tensor> merged;
  for (py::ssize_t b = 0; b < 4; ++b) merged.push_back(TensorArg(y_list[py::int_(b)], "x"));
  const int64_t height = merged[0].size(2);
  const int64_t width = merged[0].size(3);
  for (size_t b = 1; b < 4; ++b) merged[b] = Interpolate(merged[b], height, width);
  return self.attr("_make_head")(py::cast(torch::cat(merged, 1)), x_skip);
}

py::object NetForward(py::object self, py::object x) {
  auto core = ReadyCore<mivra::HighResolutionNet>(self);
  if (!core) return NetForwardByChildren(self, x);
  torch::Tensor input = TensorArg(x, "x");
  torch::Tensor out;
  {
    host::WithoutGil release;
    out = core->forward(input);
  }
  return py::cast(out);
}

// init_weights(pretrained=''): over the host's own tree, in registration order.
py::object InitWeightsMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, pretrained] = host::BindMethodArgs(
      "init_weights", {"self", {"pretrained", py::str("")}}, self, args, kwargs);
  py::object nn = Nn();
  py::object init = py::module_::import("torch.nn.init");
  for (auto module : self.attr("modules")()) {
    if (py::isinstance(module, nn.attr("Conv2d"))) {
      init.attr("kaiming_normal_")(module.attr("weight"), "mode"_a = "fan_out",
                                   "nonlinearity"_a = "relu");
    } else if (py::isinstance(module, nn.attr("BatchNorm2d"))) {
      init.attr("constant_")(module.attr("weight"), 1);
      init.attr("constant_")(module.attr("bias"), 0);
    }
  }
  if (py::isinstance<py::str>(pretrained) && pretrained.cast<std::string>().empty()) {
    return py::none();
  }
  py::object os_path = py::module_::import("os.path");
  if (!host::Truthy(os_path.attr("isfile")(pretrained))) {
    py::object exit = py::module_::import("sys").attr("exit");
    exit(py::str("Weights {} not found.").format(pretrained));
  }
  py::object state = ReadWeightFile(pretrained);
  mivra::NamedTensors tensors;
  for (auto item : state.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    tensors.emplace_back(pair[0].cast<std::string>(), THPVariable_Unpack(pair[1].ptr()));
  }
  mivra::MergeStateDict(OwnTensors(self), tensors, ClassName(self));
  return py::none();
}

}  // namespace

torch::Tensor TensorArg(py::handle obj, const char* param) {
  if (!THPVariable_Check(obj.ptr())) {
    host::RaiseArgTypeError(param, "Tensor", obj);
  }
  return THPVariable_Unpack(obj.ptr());
}

std::shared_ptr<mivra::HighResolutionNet> NetOf(py::handle model) {
  return ReadyCore<mivra::HighResolutionNet>(model);
}

void SetHostHeadActivation(py::handle net, mivra::HeadActivation activation) {
  py::object inner = net.attr("head")[py::int_(0)];
  auto core = CoreAs<mivra::Sequence>(inner);
  if (!core) throw std::logic_error("the network's head has no core");
  if (activation == mivra::HeadActivation::kSigmoid) {
    core->Replace(4, torch::nn::Sigmoid().ptr());
  } else {
    core->Replace(4, torch::nn::Softmax(torch::nn::SoftmaxOptions(1)).ptr());
  }
  inner[py::int_(4)] = Mirror(core->at(4));
}

py::object HostNetClass() { return Classes().hr_net; }

void RegisterConstantsAndBlocks(py::module_& m) {
  m.attr("BatchNorm2d") = m.attr("nn").attr("BatchNorm2d");
  m.attr("BN_MOMENTUM") = mivra::kBnMomentum;
  m.def(
      "conv3x3",
      [](py::args args, py::kwargs kwargs) {
        auto [in_planes, out_planes, stride_arg] = host::BindArgs(
            "conv3x3", {"in_planes", "out_planes", {"stride", py::int_(1)}}, args, kwargs);
        py::object nn = host::ModuleAttr("nn");
        const int64_t in = host::HostInt64(in_planes);
        const int64_t out = host::HostInt64(out_planes);
        const int64_t stride = host::HostInt64(stride_arg);
        return nn.attr("Conv2d")(in, out, "kernel_size"_a = 3, "stride"_a = stride,
                                 "padding"_a = 1, "bias"_a = false);
      },
      "3x3 convolution with padding");
  Classes().basic_block =
      MakeBlockClass<mivra::BasicBlock>("BasicBlock", mivra::BasicBlock::kExpansion);
  m.attr("BasicBlock") = Classes().basic_block;
  Classes().bottleneck =
      MakeBlockClass<mivra::Bottleneck>("Bottleneck", mivra::Bottleneck::kExpansion);
  m.attr("Bottleneck") = Classes().bottleneck;
  Classes().hr_module = MakeModuleClass();
  m.attr("HighResolutionModule") = Classes().hr_module;
  py::dict blocks;
  blocks["BASIC"] = Classes().basic_block;
  blocks["BOTTLENECK"] = Classes().bottleneck;
  m.attr("blocks_dict") = blocks;
}

void RegisterNetworkClass(py::module_& m) {
  py::object cls =
      MakeHostClass("HighResolutionNet", TreeDoc("Keypoint heatmap network: conv1 ... head"));
  AddMethod(cls, "__init__", &NetInit);
  AddMethod(cls, "_make_layer", &MakeLayerMethod);
  AddMethod(cls, "_make_transition_layer", &MakeTransitionLayerMethod);
  AddMethod(cls, "_make_stage", &MakeStageMethod);
  AddMethod(cls, "_make_head", &MakeHeadMethod);
  AddMethod(cls, "forward", &NetForward);
  AddMethod(cls, "init_weights", &InitWeightsMethod);
  AddCommonMethods(cls);
  Classes().hr_net = cls;
  m.attr("HighResolutionNet") = cls;
}

}  // namespace pymivra

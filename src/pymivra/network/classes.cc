// The network classes on the host: subclasses of torch.nn.Module (through
// torch.nn.cpp.ModuleWrapper) whose parameters, buffers, mode and forward pass are those of
// the libtorch modules of the core. Parameters are shared, not copied: the host's tensors
// are the core's tensors, so `to`, loading and training act on the core network.
// Built by hand rather than with torch::python::bind_module: that makes pybind11 classes,
// not torch.nn.Module subclasses with host attributes and PyTorch's own state_dict wording,
// and pybind11 takes a host function named __init__ for one of its own constructors (it
// crashed on these classes); it would also bring torch's Python headers into the binding.
#include <sstream>
#include <string>

#include "mivra/network/state_dict.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/module_state.h"
#include "pymivra/network/tensors.h"

namespace pymivra {

namespace {

// Scope of the core classes' bindings; not an attribute of the module. Kept for the life
// of the process (never released at exit, when the interpreter is already gone).
py::module_& CoreScope() {
  static auto* scope =
      new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("mivra._network_core")));
  return *scope;
}

struct HostClasses {
  py::object basic_block, bottleneck, hr_module, hr_net;
};
HostClasses& Classes() {
  static auto* classes = new HostClasses();
  return *classes;
}

py::object ObjectSetattr() { return py::module_::import("builtins").attr("object").attr("__setattr__"); }

template <typename T>
py::dict Flat(const torch::OrderedDict<std::string, torch::Tensor>& items) {
  py::dict out;
  for (const auto& item : items) out[py::str(item.key())] = py::cast(item.value());
  return out;
}

// Core classes: what torch.nn.cpp.ModuleWrapper and nn.Module need to reach the tensors.
// `_parameters` and `_buffers` hold every tensor under its dotted path and `_modules` is
// empty, so the host's parameters(), buffers(), to() and train() see the whole network.
template <typename T>
py::class_<T, std::shared_ptr<T>> BindCore(const char* name) {
  py::class_<T, std::shared_ptr<T>> cls(CoreScope(), name);
  cls.def_property_readonly("_parameters",
                            [](T& m) { return Flat<T>(m.named_parameters(/*recurse=*/true)); })
      .def_property_readonly("_buffers",
                             [](T& m) { return Flat<T>(m.named_buffers(/*recurse=*/true)); })
      .def_property_readonly("_modules", [](T&) { return py::dict(); })
      .def_property_readonly("training", [](T& m) { return m.is_training(); })
      .def("train", [](T& m, bool mode) { m.train(mode); }, py::arg("mode") = true)
      .def("__repr__", [](T& m) {
        std::ostringstream s;
        m.pretty_print(s);
        return s.str();
      });
  return cls;
}

template <typename T>
std::shared_ptr<T> CoreOf(py::handle obj) {
  if (!py::hasattr(obj, "cpp_module")) return nullptr;
  try {
    return obj.attr("cpp_module").cast<std::shared_ptr<T>>();
  } catch (const py::cast_error&) {
    return nullptr;
  }
}

std::shared_ptr<torch::nn::Module> ModuleOf(py::handle self) {
  if (auto m = CoreOf<mivra::BasicBlock>(self)) return m;
  if (auto m = CoreOf<mivra::Bottleneck>(self)) return m;
  if (auto m = CoreOf<mivra::HighResolutionModule>(self)) return m;
  if (auto m = CoreOf<mivra::HighResolutionNet>(self)) return m;
  throw py::type_error("not a network module of this system");
}

// nn.Module's own start-up, with the core module behind it.
void InitWrapper(py::handle self, py::object core) {
  py::object set = ObjectSetattr();
  set(self, "cpp_module", core);
  py::module_::import("torch.nn").attr("Module").attr("__init__")(self);
  py::object wrap = py::module_::import("torch.nn.cpp").attr("OrderedDictWrapper");
  for (const char* name : {"_parameters", "_buffers", "_modules"}) set(self, name, wrap(core, name));
}

py::object MakeHostClass(const char* name, py::dict attrs) {
  attrs["__module__"] = "mivra";
  attrs["__qualname__"] = name;
  py::object base = py::module_::import("torch.nn.cpp").attr("ModuleWrapper");
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(base), attrs);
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

// state_dict(*, destination=None, prefix='', keep_vars=False) in PyTorch's key order.
py::object StateDictMethod(py::object self, py::args args, py::kwargs kwargs) {
  auto [bound_self, destination, prefix_arg, keep_vars_arg] = host::BindMethodArgs(
      "state_dict",
      {"self", {"destination", py::none()}, {"prefix", py::str("")},
       {"keep_vars", py::bool_(false)}},
      self, args, kwargs);
  py::object out = destination.is_none()
                       ? py::module_::import("collections").attr("OrderedDict")()
                       : destination;
  const std::string prefix = py::str(prefix_arg).cast<std::string>();
  const bool keep_vars = host::Truthy(keep_vars_arg);
  for (const auto& [name, tensor] : mivra::StateDict(*ModuleOf(self))) {
    out[py::str(prefix + name)] = py::cast(keep_vars ? tensor : tensor.detach());
  }
  return out;
}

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
      mivra::LoadStateDict(*ModuleOf(self), state, host::Truthy(strict), class_name);
  py::object incompatible =
      py::module_::import("torch.nn.modules.module").attr("_IncompatibleKeys");
  return incompatible(py::cast(result.missing_keys), py::cast(result.unexpected_keys));
}

void AddCommonMethods(py::object cls) {
  AddMethod(cls, "state_dict", &StateDictMethod);
  AddMethod(cls, "load_state_dict", &LoadStateDictMethod);
}

// The core tensor takes the host tensor's storage, so both see every later load.
void Share(torch::Tensor& core, py::handle host_tensor) {
  torch::NoGradGuard no_grad;
  core.set_(THPVariable_Unpack(host_tensor.ptr()));
}

// A host layer as a core layer over the same weights: the host's Sequential, Conv2d,
// BatchNorm2d and ReLU (the layers a block's shortcut is made of), or a block of this module.
std::shared_ptr<mivra::TensorModule> CoreLayer(py::handle obj) {
  if (auto m = CoreOf<mivra::BasicBlock>(obj)) return m;
  if (auto m = CoreOf<mivra::Bottleneck>(obj)) return m;
  py::object nn = py::module_::import("torch.nn");
  auto seq = std::make_shared<mivra::Sequence>();
  if (py::isinstance(obj, nn.attr("Sequential"))) {
    for (auto child : obj) {
      if (py::isinstance(child, nn.attr("Sequential")) || CoreOf<mivra::BasicBlock>(child) ||
          CoreOf<mivra::Bottleneck>(child)) {
        seq->Add(CoreLayer(child));
      } else if (py::isinstance(child, nn.attr("Conv2d")) &&
                 py::str(child.attr("padding_mode")).cast<std::string>() == "zeros" &&
                 py::isinstance<py::tuple>(child.attr("padding"))) {
        auto pair = [&](const char* name) {
          py::tuple t = child.attr(name);
          return torch::ExpandingArray<2>({t[0].cast<int64_t>(), t[1].cast<int64_t>()});
        };
        const bool bias = !child.attr("bias").is_none();
        torch::nn::Conv2d conv(torch::nn::Conv2dOptions(child.attr("in_channels").cast<int64_t>(),
                                                        child.attr("out_channels").cast<int64_t>(),
                                                        pair("kernel_size"))
                                   .stride(pair("stride"))
                                   .padding(pair("padding"))
                                   .dilation(pair("dilation"))
                                   .groups(child.attr("groups").cast<int64_t>())
                                   .bias(bias));
        Share(conv->weight, child.attr("weight"));
        if (bias) Share(conv->bias, child.attr("bias"));
        seq->Add(conv.ptr());
      } else if (py::isinstance(child, nn.attr("BatchNorm2d")) &&
                 host::Truthy(child.attr("affine")) &&
                 host::Truthy(child.attr("track_running_stats")) &&
                 !child.attr("momentum").is_none()) {
        torch::nn::BatchNorm2d bn(
            torch::nn::BatchNorm2dOptions(child.attr("num_features").cast<int64_t>())
                .eps(child.attr("eps").cast<double>())
                .momentum(child.attr("momentum").cast<double>()));
        Share(bn->weight, child.attr("weight"));
        Share(bn->bias, child.attr("bias"));
        Share(bn->running_mean, child.attr("running_mean"));
        Share(bn->running_var, child.attr("running_var"));
        Share(bn->num_batches_tracked, child.attr("num_batches_tracked"));
        seq->Add(bn.ptr());
      } else if (py::isinstance(child, nn.attr("ReLU"))) {
        seq->Add(torch::nn::ReLU(torch::nn::ReLUOptions().inplace(
                                     host::Truthy(child.attr("inplace"))))
                     .ptr());
      } else {
        throw py::type_error("a downsample layer must be a Conv2d, BatchNorm2d, ReLU or "
                             "Sequential of them, not '" + host::TypeName(child) + "'");
      }
    }
    return seq;
  }
  throw py::type_error("downsample must be None, a block of this module or an nn.Sequential "
                       "of Conv2d, BatchNorm2d and ReLU layers, not '" + host::TypeName(obj) +
                       "'");
}

// A block's downsample: None or a module the core can run.
std::shared_ptr<mivra::TensorModule> Downsample(py::handle obj) {
  if (obj.is_none()) return nullptr;
  return CoreLayer(obj);
}

template <typename Block>
py::object MakeBlockClass(const char* name, int64_t expansion) {
  BindCore<Block>(name);
  py::dict attrs;
  attrs["expansion"] = expansion;
  py::object cls = MakeHostClass(name, attrs);
  const std::string init_name = std::string(name) + ".__init__";
  AddMethod(cls, "__init__", [init_name](py::object self, py::args args, py::kwargs kwargs) {
    auto [bound_self, inplanes_arg, planes_arg, stride_arg, downsample] = host::BindMethodArgs(
        init_name.c_str(),
        {"self", "inplanes", "planes", {"stride", py::int_(1)}, {"downsample", py::none()}}, self,
        args, kwargs);
    const int64_t inplanes = host::HostInt64(inplanes_arg);
    const int64_t planes = host::HostInt64(planes_arg);
    const int64_t stride = host::HostInt64(stride_arg);
    auto core = std::make_shared<Block>(inplanes, planes, stride, Downsample(downsample));
    InitWrapper(self, py::cast(core));
    py::object set = ObjectSetattr();
    set(self, "downsample", downsample);
    set(self, "stride", py::int_(stride));
  });
  AddMethod(cls, "forward", [](py::object self, py::object x) {
    auto core = CoreOf<Block>(self);
    torch::Tensor input = TensorArg(x, "x");
    torch::Tensor out;
    {
      py::gil_scoped_release release;
      out = core->forward(input);
    }
    return py::cast(out);
  });
  AddCommonMethods(cls);
  return cls;
}

mivra::BlockKind BlockOf(py::handle blocks) {
  if (blocks.is(Classes().basic_block)) return mivra::BlockKind::kBasic;
  if (blocks.is(Classes().bottleneck)) return mivra::BlockKind::kBottleneck;
  throw py::type_error("blocks must be BasicBlock or Bottleneck, not " +
                       py::repr(blocks).cast<std::string>());
}

py::object MakeModuleClass() {
  BindCore<mivra::HighResolutionModule>("HighResolutionModule");
  py::object cls = MakeHostClass("HighResolutionModule", py::dict());
  AddMethod(cls, "__init__", [](py::object self, py::args args, py::kwargs kwargs) {
    auto [bound_self, num_branches_arg, blocks, num_blocks, num_inchannels, num_channels,
          fuse_method, multi_scale_output_arg] =
        host::BindMethodArgs("HighResolutionModule.__init__",
                             {"self", "num_branches", "blocks", "num_blocks", "num_inchannels",
                              "num_channels", "fuse_method", {"multi_scale_output", py::bool_(true)}},
                             self, args, kwargs);
    const int64_t num_branches = RangeInt(num_branches_arg);
    mivra::CheckBranches(num_branches, py::len(num_blocks), py::len(num_channels),
                         py::len(num_inchannels));
    mivra::StageConfig unit;
    unit.num_modules = 1;
    unit.num_branches = num_branches;
    unit.block = BlockOf(blocks);
    std::vector<double> inchannels;
    for (py::ssize_t i = 0; i < num_branches; ++i) {
      unit.num_blocks.push_back(RangeInt(num_blocks[py::int_(i)]));
      unit.num_channels.push_back(host::HostFloat(num_channels[py::int_(i)]));
      inchannels.push_back(host::HostFloat(num_inchannels[py::int_(i)]));
    }
    mivra::CheckStageBounds(unit, "HighResolutionModule");
    for (double c : inchannels) {
      if (!(c >= 1.0) || c > mivra::kMaxChannels) {
        throw mivra::ValueError("HighResolutionModule num_inchannels entries must be positive "
                                "and at most 4096");
      }
    }
    const bool multi_scale_output = host::Truthy(multi_scale_output_arg);
    auto core = std::make_shared<mivra::HighResolutionModule>(
        num_branches, unit.block, unit.num_blocks, inchannels, unit.num_channels,
        multi_scale_output);
    // The caller's list now holds the branch output channel counts.
    for (py::ssize_t i = 0; i < num_branches; ++i) {
      num_inchannels[py::int_(i)] =
          py::int_(mivra::ChannelInt(inchannels[static_cast<size_t>(i)]));
    }
    InitWrapper(self, py::cast(core));
    py::object set = ObjectSetattr();
    set(self, "num_inchannels", num_inchannels);
    set(self, "fuse_method", fuse_method);
    set(self, "num_branches", num_branches_arg);
    set(self, "multi_scale_output", multi_scale_output_arg);
  });
  AddMethod(cls, "get_num_inchannels",
            [](py::object self) { return self.attr("num_inchannels"); });
  AddMethod(cls, "forward", [](py::object self, py::object x) {
    auto core = CoreOf<mivra::HighResolutionModule>(self);
    std::vector<torch::Tensor> inputs;
    const py::ssize_t n = py::len(x);
    for (py::ssize_t i = 0; i < n; ++i) inputs.push_back(TensorArg(x[py::int_(i)], "x"));
    std::vector<torch::Tensor> outputs;
    {
      py::gil_scoped_release release;
      outputs = core->forward(inputs);
    }
    if (core->num_branches() > 1) {
      for (size_t i = 0; i < inputs.size(); ++i) x[py::int_(i)] = py::cast(inputs[i]);
    }
    py::list out;
    for (const auto& t : outputs) out.append(py::cast(t));
    return out;
  });
  AddCommonMethods(cls);
  return cls;
}

}  // namespace

torch::Tensor TensorArg(py::handle obj, const char* param) {
  if (!THPVariable_Check(obj.ptr())) {
    host::RaiseArgTypeError(param, "Tensor", obj);
  }
  return THPVariable_Unpack(obj.ptr());
}

std::shared_ptr<mivra::HighResolutionNet> NetOf(py::handle model) {
  return CoreOf<mivra::HighResolutionNet>(model);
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
        return nn.attr("Conv2d")(in, out, py::arg("kernel_size") = 3, py::arg("stride") = stride,
                                 py::arg("padding") = 1, py::arg("bias") = false);
      },
      "3x3 convolution with padding");
  Classes().basic_block = MakeBlockClass<mivra::BasicBlock>("BasicBlock", mivra::BasicBlock::kExpansion);
  m.attr("BasicBlock") = Classes().basic_block;
  Classes().bottleneck = MakeBlockClass<mivra::Bottleneck>("Bottleneck", mivra::Bottleneck::kExpansion);
  m.attr("Bottleneck") = Classes().bottleneck;
  Classes().hr_module = MakeModuleClass();
  m.attr("HighResolutionModule") = Classes().hr_module;
  py::dict blocks;
  blocks["BASIC"] = Classes().basic_block;
  blocks["BOTTLENECK"] = Classes().bottleneck;
  m.attr("blocks_dict") = blocks;
}

void RegisterNetworkClass(py::module_& m) {
  BindCore<mivra::HighResolutionNet>("HighResolutionNet");
  py::object cls = MakeHostClass("HighResolutionNet", py::dict());
  AddMethod(cls, "__init__", [](py::object self, py::args args, py::kwargs kwargs) {
    // Keywords besides the configuration are accepted and ignored.
    py::kwargs config_kwarg;
    if (kwargs.contains("config")) config_kwarg["config"] = kwargs["config"];
    auto [bound_self, config_arg] = host::BindMethodArgs("HighResolutionNet.__init__",
                                                         {"self", "config"}, self, args, config_kwarg);
    mivra::NetConfig config = ReadNetConfig(config_arg);
    auto core = std::make_shared<mivra::HighResolutionNet>(config);
    InitWrapper(self, py::cast(core));
    py::object set = ObjectSetattr();
    set(self, "inplanes", py::int_(mivra::kStemChannels));
    py::object extra = config_arg["MODEL"]["EXTRA"];
    set(self, "stage2_cfg", extra["STAGE2"]);
    set(self, "stage3_cfg", extra["STAGE3"]);
    set(self, "stage4_cfg", extra["STAGE4"]);
  });
  AddMethod(cls, "forward", [](py::object self, py::object x) {
    auto core = NetOf(self);
    torch::Tensor input = TensorArg(x, "x");
    torch::Tensor out;
    {
      py::gil_scoped_release release;
      out = core->forward(input);
    }
    return py::cast(out);
  });
  AddMethod(cls, "init_weights", [](py::object self, py::args args, py::kwargs kwargs) {
    auto [bound_self, pretrained] = host::BindMethodArgs(
        "init_weights", {"self", {"pretrained", py::str("")}}, self, args, kwargs);
    auto core = NetOf(self);
    core->InitWeights();
    if (py::isinstance<py::str>(pretrained) && pretrained.cast<std::string>().empty()) {
      return;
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
    mivra::MergeStateDict(*core, tensors, ClassName(self));
  });
  AddCommonMethods(cls);
  Classes().hr_net = cls;
  m.attr("HighResolutionNet") = cls;
}

}  // namespace pymivra

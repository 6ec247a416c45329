// Factories and the inference road of the keypoint network on the host.
#include <string>
#include <vector>

#include "mivra/network/inference.h"
#include "mivra/network/pass_memory.h"
#include "mivra/network/torch_fork.h"
#include "mivra/util/errors.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/module_state.h"
#include "pymivra/network/tensors.h"

namespace pymivra {

namespace {

// The map_keypoints dict made at load; read by get_mapped_keypoints. Kept for the process.
PyObject* g_map_keypoints = nullptr;

// get_cls_net(config, pretrained='', **kwargs): at most two positional arguments, the
// other keywords go to the network's constructor.
py::object BuildNetwork(const char* name, const py::args& args, const py::kwargs& kwargs,
                        mivra::HeadActivation activation) {
  // Splits the keywords so that BindArgs sees just the two names it knows. With config=c,
  // pretrained='w' and x=1, the first two go to own and x to rest, which the constructor receives.
  // An unknown keyword is therefore accepted or refused by the constructor, not here.
  py::kwargs own, rest;
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    if (key == "config" || key == "pretrained") {
      own[item.first] = item.second;
    } else {
      rest[item.first] = item.second;
    }
  }
  auto [config, pretrained] = host::BindArgs(name, {"config", {"pretrained", py::str("")}}, args, own);
  py::object net = HostNetClass()(config, **rest);
  // Runs even when pretrained is the default empty string.
  net.attr("init_weights")(pretrained);
  // Softmax needs no call here; another activation is set on the finished network, after its
  // weights are initialised.
  if (activation != mivra::HeadActivation::kSoftmax) SetHostHeadActivation(net, activation);
  return net;
}

// One frame as an OpenCV view of the host array (kept alive by `keep`).
cv::Mat FrameMat(py::handle frame, size_t index, py::list& keep) {
  py::module_ np = py::module_::import("numpy");
  if (!py::isinstance(frame, np.attr("ndarray"))) {
    throw py::type_error("frame " + std::to_string(index) + " is not a numpy array (got " +
                         host::TypeName(frame) + ")");
  }
  // Returns an array that is already C-contiguous without copying its data, and copies others: a
  // mirrored view such as frame[:, ::-1] has negative strides and gets new memory.
  py::object arr = np.attr("ascontiguousarray")(frame);
  py::tuple shape = arr.attr("shape");
  const std::string dtype = py::str(arr.attr("dtype")).cast<std::string>();
  // The rank is tested before shape[2] is read, so a grey H x W frame gets this message and not an
  // index error.
  if (dtype != "uint8" || shape.size() != 3 || shape[2].cast<int64_t>() != 3 ||
      shape[0].cast<int64_t>() == 0 || shape[1].cast<int64_t>() == 0) {
    throw py::value_error("frame " + std::to_string(index) +
                          " must be an 8-bit BGR array of height x width x 3, got dtype " +
                          dtype + " and shape " + py::str(shape).cast<std::string>());
  }
  // A contiguous H x W x 3 uint8 array: the view cv2 makes of it, without a copy.
  host::HostMat mat = host::MatFromHost(arr, "cvtColor", "src");
  // The Mat does not own its pixels. The caller's list must outlive each use of it, above all when
  // arr is a fresh copy that nothing else holds.
  keep.append(mat.owner);
  return mat.mat;
}

// `first`: the position of the first of `frames` in the call, which messages name.
std::vector<cv::Mat> FrameMats(py::handle frames, py::list& keep, size_t first = 0) {
  std::vector<cv::Mat> mats;
  size_t i = first;
  for (auto frame : py::iter(frames)) mats.push_back(FrameMat(frame, i++, keep));
  return mats;
}

// Channel dicts in the host's form: np.int64 keys (index + 1), {"x", "y", "p"} floats.
py::list ChannelDicts(const std::vector<mivra::ChannelPeaks>& frames) {
  py::object int64 = py::module_::import("numpy").attr("int64");
  py::list out;
  for (const auto& peaks : frames) {
    py::dict d;
    for (const auto& peak : peaks) {
      py::dict value;
      value["x"] = peak.x;
      value["y"] = peak.y;
      value["p"] = peak.p;
      // Two peaks with the same channel in one frame share a key, so the later one replaces the
      // earlier.
      d[int64(peak.channel)] = value;
    }
    out.append(d);
  }
  return out;
}

// Renames the keys through the table and keeps the values as the same objects, not copies.
// Channels absent from the table are dropped without an error. MapKeypoints must have run before,
// because the table pointer is null until then.
py::dict MappedKeypoints(py::handle kp_points) {
  py::dict out;
  for (auto item : kp_points.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // np.int64 keys find the table's plain int keys because both hash and compare equal. An
    // unhashable key gives -1 with a Python error set, which is passed on.
    const int contains = PyDict_Contains(g_map_keypoints, pair[0].ptr());
    if (contains < 0) throw py::error_already_set();
    if (contains) out[PyDict_GetItem(g_map_keypoints, pair[0].ptr())] = pair[1];
  }
  return out;
}

// Both callers' loops rely on a step of at least 1. The type is checked first, so 8.0 raises a
// type error before the range is looked at.
int64_t PassSize(py::handle batch_size) {
  const int64_t size = RangeInt(batch_size);
  // A negative pass size would silently skip frames that exist: refuse it like 0.
  if (size <= 0) throw py::value_error("range() arg 3 must not be zero");
  return size;
}

// Cuts the frames into passes, runs each through the network and collects one dict per decoded
// frame, in order. A network that NetOf recognises runs in C++; another model is called as a
// Python object between C++ preprocessing and decoding. The arguments are checked before the loop,
// so a bad batch size or threshold raises even for an empty list of frames.
py::list InferenceBatch(py::handle frames, py::handle model, py::handle kp_threshold,
                        py::handle batch_size_arg) {
  const py::ssize_t num_frames = py::len(frames);
  auto core = NetOf(model);
  py::object device;
  torch::Device core_device(torch::kCPU);
  if (core) {
    auto params = core->parameters();
    // Matches what next() does on an empty parameter iterator, so both branches raise
    // StopIteration for a model without parameters.
    if (params.empty()) throw py::stop_iteration();
    core_device = params.front().device();
  } else {
    device = py::iter(model.attr("parameters")()).attr("__next__")().attr("device");
  }
  const int64_t batch_size = PassSize(batch_size_arg);
  const double threshold = host::HostFloat(kp_threshold);
  mivra::EnterTorchWork();  // the host's own network runs on this thread too
  py::list results;
  // One scope for the whole call, so that its chunks reuse each other's memory too.
  mivra::PassMemoryScope pass_memory;
  // With 20 frames and a batch size of 8, i takes 0, 8 and 16, and current is 8, 8 and 4.
  for (int64_t i = 0; i < num_frames; i += batch_size) {
    const int64_t current = std::min<int64_t>(batch_size, num_frames - i);
    // Uses Python slicing, so frames must support slices as well as len; a generator will not do.
    py::object chunk = frames[py::slice(i, i + current, 1)];
    // Lives for one pass, so arrays copied for a chunk can be freed before the next chunk is
    // prepared.
    py::list keep;
    // Passing i keeps error messages in call-wide positions: the second frame of the second chunk
    // of 8 is named frame 9.
    std::vector<cv::Mat> mats = FrameMats(chunk, keep, static_cast<size_t>(i));
    std::vector<mivra::ChannelPeaks> decoded;
    if (core) {
      // No Python object may be touched until this scope ends. The pixels stay valid meanwhile
      // because keep holds their arrays.
      host::WithoutGil release;
      decoded = mivra::InferenceBatch(mats, *core, threshold, batch_size);
    } else {
      torch::Tensor batch;
      {
        // The lock is released just for the preprocessing, since the cast and the model call below
        // need it again.
        host::WithoutGil release;
        batch = mivra::PreprocessFrames(mats);
      }
      torch::Tensor heatmaps;
      {
        // Covers the Python model's forward as well, so no autograd graph is built for the
        // heatmaps.
        torch::NoGradGuard no_grad;
        py::object on_device = py::cast(batch).attr("to")(device);
        heatmaps = TensorArg(model(on_device), "heatmaps");
      }
      // Declared after heatmaps, so it is destroyed first: the lock is held again when the tensor
      // is let go and when ChannelDicts builds Python objects.
      host::WithoutGil release;
      // Gets the number of frames in this chunk, 4 in the last pass of 20 by 8, not the nominal
      // batch size.
      decoded = mivra::DecodeHeatmaps(heatmaps, threshold, current);
    }
    for (auto d : ChannelDicts(decoded)) results.append(d);
  }
  return results;
}

// inference_batch and process_batch_input share their parameters; `device` is accepted and
// never used: the network runs where its parameters are.
auto BindInferenceArgs(const char* name, const py::args& args, const py::kwargs& kwargs) {
  return host::BindArgs(
      name, {"frames", "model", "kp_threshold", "device", {"batch_size", py::int_(8)}}, args,
      kwargs);
}

py::list InferenceBatchCall(const char* name, const py::args& args, const py::kwargs& kwargs) {
  // device is still bound, so leaving it out is an argument error even though its value is dropped
  // here.
  auto [frames, model, kp_threshold, device, batch_size] = BindInferenceArgs(name, args, kwargs);
  return InferenceBatch(frames, model, kp_threshold, batch_size);
}

// Shared by both extract_keypoints entry points, which differ just in the name given to BindArgs.
// All arguments are converted while the lock is held; the extraction itself runs without it.
py::object Peaks(const char* name, const py::args& args, const py::kwargs& kwargs) {
  auto [heatmap_arg, scale_arg, max_keypoints_arg] = host::BindArgs(
      name, {"heatmap", {"scale", py::int_(2)}, {"max_keypoints", py::int_(1)}}, args, kwargs);
  const int64_t scale = host::ArgInt64(scale_arg, "scale");
  const int64_t max_keypoints = host::ArgInt64(max_keypoints_arg, "max_keypoints");
  torch::Tensor heatmap = TensorArg(heatmap_arg, "heatmap");
  torch::Tensor peaks;
  {
    host::WithoutGil release;
    peaks = mivra::ExtractPeaks(heatmap, scale, max_keypoints);
  }
  return py::cast(peaks);
}

}  // namespace

py::list ProcessBatchInput(py::handle frames, py::handle model, py::handle kp_threshold,
                           py::handle batch_size) {
  py::list out;
  for (auto d : InferenceBatch(frames, model, kp_threshold, batch_size)) out.append(MappedKeypoints(d));
  return out;
}

py::object GetClsNet(py::handle config) {
  // Goes through the same binding as the Python entry point, so pretrained takes its default
  // there.
  return BuildNetwork("get_cls_net", py::make_tuple(config), py::kwargs(),
                      mivra::HeadActivation::kSoftmax);
}

py::object GetClsNetFunction(py::args args, py::kwargs kwargs) {
  return BuildNetwork("get_cls_net", args, kwargs, mivra::HeadActivation::kSoftmax);
}

py::object GetClsNetLFunction(py::args args, py::kwargs kwargs) {
  return BuildNetwork("get_cls_net_l", args, kwargs, mivra::HeadActivation::kSigmoid);
}

py::object RunInferenceFunction(py::module_& m) {
  py::cpp_function run_inference(
      [](py::args args, py::kwargs kwargs) {
        auto [model, input_tensor, device] =
            host::BindArgs("run_inference", {"model", "input_tensor", "device"}, args, kwargs);
        py::object torch = host::ModuleAttr("torch");
        py::object x = input_tensor.attr("to")(device);
        // A separate step after the move to the device: it changes the memory layout, not the
        // shape or the values.
        x = x.attr("to")(py::arg("memory_format") = torch.attr("channels_last"));
        return model.attr("module")().attr("forward")(x);
      },
      py::name("run_inference"));
  // Applies the decorator by hand: inference_mode() makes it and the second call wraps the
  // function. The module m must already have torch as an attribute.
  py::object wrapped = m.attr("torch").attr("inference_mode")()(run_inference);
  py::dict annotations;
  annotations["input_tensor"] = "torch.Tensor";
  // The metadata goes on the decorated function, the object callers see, and replaces what the
  // wrapping carried over from the bound function.
  wrapped.attr("__annotations__") = annotations;
  wrapped.attr("__doc__") = py::none();
  wrapped.attr("__module__") = m.attr("__name__");
  return wrapped;
}

// Turns all the frames into one batch, without splitting into passes. Unlike InferenceBatch it
// only iterates over frames, so a generator works here.
py::object PreprocessBatchFast(py::args args, py::kwargs kwargs) {
  auto [frames] = host::BindArgs("preprocess_batch_fast", {"frames"}, args, kwargs);
  py::list keep;
  std::vector<cv::Mat> mats = FrameMats(frames, keep);
  torch::Tensor batch;
  {
    host::WithoutGil release;
    batch = mivra::PreprocessFrames(mats);
  }
  return py::cast(batch);
}

py::object ExtractKeypointsFromHeatmap(py::args args, py::kwargs kwargs) {
  return Peaks("extract_keypoints_from_heatmap", args, kwargs);
}

py::object ExtractKeypointsFromHeatmapFast(py::args args, py::kwargs kwargs) {
  return Peaks("extract_keypoints_from_heatmap_fast", args, kwargs);
}

py::object ProcessKeypointsVectorized(py::args args, py::kwargs kwargs) {
  auto [kp_coords_arg, kp_threshold, w_arg, h_arg, batch_size_arg] =
      host::BindArgs("process_keypoints_vectorized",
                     {"kp_coords", "kp_threshold", "w", "h", "batch_size"}, args, kwargs);
  torch::Tensor kp_coords = TensorArg(kp_coords_arg, "kp_coords");
  const double threshold = host::HostFloat(kp_threshold);
  const double w = host::HostFloat(w_arg);
  const double h = host::HostFloat(h_arg);
  // batch_size has no default in this function, and RangeInt refuses a float such as 8.0.
  const int64_t batch_size = RangeInt(batch_size_arg);
  return ChannelDicts(mivra::DecodePeaks(kp_coords, threshold, w, h, batch_size));
}

py::object InferenceBatchFunction(py::args args, py::kwargs kwargs) {
  return InferenceBatchCall("inference_batch", args, kwargs);
}

py::object MapKeypoints() {
  py::dict map_keypoints;
  for (const auto& [channel, keypoint] : mivra::KeypointMap()) map_keypoints[py::int_(channel)] = keypoint;
  // The extra reference is never given back, which keeps the dict alive even if the module
  // attribute is deleted. The caller receives this same dict, so edits made to it from Python
  // change later lookups in MappedKeypoints.
  g_map_keypoints = map_keypoints.inc_ref().ptr();
  return std::move(map_keypoints);
}

py::object GetMappedKeypoints(py::args args, py::kwargs kwargs) {
  auto [kp_points] = host::BindArgs("get_mapped_keypoints", {"kp_points"}, args, kwargs);
  return MappedKeypoints(kp_points);
}

py::object ProcessBatchInputFunction(py::args args, py::kwargs kwargs) {
  auto [frames, model, kp_threshold, device, batch_size] =
      BindInferenceArgs("process_batch_input", args, kwargs);
  return ProcessBatchInput(frames, model, kp_threshold, batch_size);
}

}  // namespace pymivra

// Binding of the keypoint network. Only classes.cc and inference.cc
// include torch's Python headers; this header stays light so that
// other bindings (the miner) can read weights and build networks through it.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/network/config.h"

namespace pymivra {

namespace py = pybind11;

// Reads the host configuration mapping in the order the network constructor reads it and
// checks every number before anything is allocated. Raises the host's KeyError for a
// missing key, TypeError for a value of the wrong kind, ValueError (logged where the
// branch check logs) for inconsistent or out-of-bound settings.
mivra::NetConfig ReadNetConfig(py::handle config);

// Reads a weight file as tensors only (torch.load with weights_only=True: nothing in the
// file can run code). Returns the host dict of names to tensors. A file that holds anything
// but a mapping of str names to tensors raises ValueError naming the path; a missing file
// raises the host's FileNotFoundError. `map_location` is handed to torch.load.
py::object ReadWeightFile(py::handle path, py::handle map_location = py::none());

// A value handed to range(): a true integer (bool counts), else the host's TypeError.
int64_t RangeInt(py::handle value);

// process_batch_input(frames, model, kp_threshold, device, batch_size) on bound arguments
// (`device` is never used): one HeatmapKeypointDict per frame, in order. A pass size below 1
// raises the host's ValueError; any failure of the inference propagates.
py::list ProcessBatchInput(py::handle frames, py::handle model, py::handle kp_threshold,
                           py::handle batch_size);

// get_cls_net(config) for internal callers: the keypoint network, its weights initialised.
py::object GetClsNet(py::handle config);

// Start-up definitions, in load order.
void RegisterConstantsAndBlocks(py::module_& m);  // BatchNorm2d .. blocks_dict
void RegisterNetworkClass(py::module_& m);        // HighResolutionNet

// The host functions (inference.cc), bound as f(*args, **kwargs) in register_network.cc.
py::object GetClsNetFunction(py::args args, py::kwargs kwargs);
py::object GetClsNetLFunction(py::args args, py::kwargs kwargs);
py::object PreprocessBatchFast(py::args args, py::kwargs kwargs);
py::object ExtractKeypointsFromHeatmap(py::args args, py::kwargs kwargs);
py::object ExtractKeypointsFromHeatmapFast(py::args args, py::kwargs kwargs);
py::object ProcessKeypointsVectorized(py::args args, py::kwargs kwargs);
py::object InferenceBatchFunction(py::args args, py::kwargs kwargs);
py::object GetMappedKeypoints(py::args args, py::kwargs kwargs);
py::object ProcessBatchInputFunction(py::args args, py::kwargs kwargs);
// run_inference, already wrapped by an inference-mode object made once at start-up.
py::object RunInferenceFunction(py::module_& m);
// The map_keypoints dict, made once; get_mapped_keypoints reads this very dict.
py::object MapKeypoints();

}  // namespace pymivra

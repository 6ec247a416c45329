// The host class Mivra: its state lives in the instance dictionary (an attribute whose load
// failed is absent), its methods are bound as f(self, *args, **kwargs) with host::BindArgs.
// The batch entry calls the passes below directly. The team methods are in team/team.h.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra {

namespace py = pybind11;

// The C++ side of a Mivra object holds nothing: every attribute is in its __dict__.
struct MivraObject {};
using MivraClass = py::class_<MivraObject>;

// Construction (all five guarded loads and the outer guard).
void Construct(py::handle self, py::handle path_hf_repo);

// The object detector over a batch, in chunks of 16: one result per frame, in order.
// `decoded_images` must be exactly a host list.
py::list DetectObjectsBatch(py::handle self, py::handle decoded_images);

// The methods, bound as f(*args, **kwargs) (register_miner.cc).
void MivraInit(py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs);
py::object MivraRepr(py::args args, py::kwargs kwargs);
py::dict PredictObjects(py::args args, py::kwargs kwargs);
py::list DetectObjectsBatchMethod(py::args args, py::kwargs kwargs);
py::dict DetectKeypointsBatch(py::args args, py::kwargs kwargs);
py::dict PredictKeypoints(py::args args, py::kwargs kwargs);
py::object PredictBatchMethod(py::args args, py::kwargs kwargs);

}  // namespace pymivra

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

void RegisterConstruction(MivraClass& cls);
void RegisterStatus(MivraClass& cls);
void RegisterDetection(MivraClass& cls);
void RegisterPose(MivraClass& cls);
void RegisterPrediction(MivraClass& cls);

}  // namespace pymivra

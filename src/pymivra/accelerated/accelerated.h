// Bindings of the batched and accelerated scorers.
#pragma once

#include <pybind11/pybind11.h>

namespace pymivra {

namespace py = pybind11;

// evaluate_keypoints_for_frame_opencv_cuda on already checked arguments: the one-time probe
// of the host's cv2.cuda (stored in the module's _cuda_available_cache and _cuda_module_cache),
// then the single-frame score (this build has no OpenCV CUDA warping branch).
py::object EvaluateKeypointsForFrameOpencvCuda(py::handle template_keypoints,
                                               py::handle frame_keypoints, py::handle frame,
                                               py::handle floor_markings_template);

// After a host call whose core chain may have reached the OpenCV-CUDA scorer (the candidate
// search and everything above it): when it ran, the module's CUDA cache slots get the probe's
// verdict as that scorer's own host call would have left them (a slot already set is kept).
// Needs the GIL.
void NoteOpenCvCudaProbe();

// evaluate_keypoints_batch_gpu on already checked arguments.
py::object EvaluateKeypointsBatchGpu(py::handle template_keypoints,
                                     py::handle frame_keypoints_list, py::handle frames,
                                     py::handle floor_markings_template, py::handle device);

py::object EvaluateKeypointsBatchGpuEntry(py::args args, py::kwargs kwargs);
py::object EvaluateKeypointsBatchForFrameEntry(py::args args, py::kwargs kwargs);
py::object EvaluateKeypointsForFrameOpencvCudaEntry(py::args args, py::kwargs kwargs);
py::object WarpImagePytorchEntry(py::args args, py::kwargs kwargs);
py::object EvaluateKeypointsForFrameGpuEntry(py::args args, py::kwargs kwargs);

// evaluate_keypoints_for_frame with its own argument checks, as the fallbacks call it.
py::object SingleFrameScore(py::handle template_keypoints, py::handle keypoints, py::handle frame,
                            py::handle floor_markings_template);

// A host exception (already caught) as a core exception carrying its text.
std::exception_ptr HostFailure(const py::error_already_set& e);

// The torch device text a tensor scorer uses for a host `device` (exactly "cuda" becomes
// "cpu" without CUDA).
std::string ResolvedDevice(py::handle device);

}  // namespace pymivra

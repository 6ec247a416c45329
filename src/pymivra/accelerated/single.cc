// The single-frame accelerated scorers: evaluate_keypoints_for_frame_opencv_cuda (its one-time
// probe of the host's cv2.cuda), warp_image_pytorch and evaluate_keypoints_for_frame_gpu.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <torch/csrc/autograd/python_variable.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/device.h"
#include "mivra/accelerated/opencv_cuda.h"
#include "mivra/accelerated/tensor_warp.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "pymivra/accelerated/accelerated.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

namespace {

// The probe of OpenCV's CUDA module, once per process (while the verdict slot is None).
bool OpenCvCudaVerdict() {
  py::object cached = host::ModuleAttr("_cuda_available_cache");
  // None is the only value that starts a probe. Anything else in the slot, even a value the host
  // put there, is the verdict by its truthiness.
  if (!cached.is_none()) return host::Truthy(cached);
  bool available = false;
  py::object module = py::none();
  try {
    module = py::module_::import("cv2.cuda");
    if (host::GetAttrIfPresent(module, "warpPerspective")) {
      // An importable module with warpPerspective can still lack a working device, so a small
      // 10x10x3 uint8 array is uploaded as a trial. A failure of the Exception family here gives a
      // false verdict instead of reaching the caller.
      const std::optional<py::error_already_set> failed = host::CatchExceptionFamily([&] {
        py::object test_mat = module.attr("GpuMat")();
        py::object zeros = py::module_::import("numpy").attr("zeros")(
            py::make_tuple(10, 10, 3), py::arg("dtype") = py::module_::import("numpy").attr("uint8"));
        test_mat.attr("upload")(zeros);
      });
      available = !failed;
    }
  } catch (py::error_already_set& e) {
    // A failed import or a missing attribute counts as a false verdict. Other errors propagate
    // before either slot is written, so the next call probes again.
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  // Without OpenCV CUDA warping compiled into this build there is no GPU branch to take.
  available = available && mivra::OpenCvCudaWarpingCompiled();
  // False is stored as a bool, not None, which is what stops later calls from probing again. The
  // module is stored whatever the verdict: it stays None only when the import itself failed.
  host::SetModuleAttr("_cuda_available_cache", py::bool_(available));
  host::SetModuleAttr("_cuda_module_cache", module);
  return available;
}

// A tensor through torch's numpy bridge, or the failure it raised.
py::object TensorViaNumpyBridge(py::handle array, std::exception_ptr* failure) {
  // The tensor shares the array's memory, so writes to the array show through it. On failure the
  // caller gets None and must test the failure pointer before unpacking the result.
  try {
    return py::module_::import("torch").attr("from_numpy")(array);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    *failure = HostFailure(e);
    return py::none();
  }
}

}  // namespace

void NoteOpenCvCudaProbe() {
  // Called for its effect on the two cache slots; the verdict itself is not needed.
  if (mivra::OpenCvCudaScorerRan()) OpenCvCudaVerdict();
}

py::object EvaluateKeypointsForFrameOpencvCuda(py::handle template_keypoints,
                                               py::handle frame_keypoints, py::handle frame,
                                               py::handle floor_markings_template) {
  // The verdict is dropped because both outcomes lead to the same scorer. An error the probe lets
  // through ends the call before any scoring.
  OpenCvCudaVerdict();
  return EvaluateKeypointsForFrame(template_keypoints, frame_keypoints, frame,
                                   floor_markings_template);
}

py::object EvaluateKeypointsForFrameOpencvCudaEntry(py::args args, py::kwargs kwargs) {
  auto [tk, keypoints, frame, tmpl, device] = host::BindArgsCounted(
      "evaluate_keypoints_for_frame_opencv_cuda",
      {"template_keypoints", "frame_keypoints", "frame", "floor_markings_template",
       host::Param("device", py::str("cuda"))},
      args, kwargs);
  // These checks come before the probe, so a call refused here leaves the cache slots as they
  // were.
  host::RequireExactList(tk, "template_keypoints");
  host::RequireExactList(keypoints, "frame_keypoints");
  host::RequireExactStr(device, "device");  // accepted, without effect: the probe decides
  return EvaluateKeypointsForFrameOpencvCuda(tk, keypoints, frame, tmpl);
}

py::object WarpImagePytorchEntry(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgsCounted("warp_image_pytorch",
                                 {"image", "homography_matrix", "output_width", "output_height",
                                  host::Param("device", py::str("cuda"))},
                                 args, kwargs);
  // The integers are kept as host objects too, because the cv2 fallback takes them as they are. A
  // size that does not fit int64 fails at the casts below, outside the fallback.
  const py::object width = host::ArgInt(a[2], "output_width");
  const py::object height = host::ArgInt(a[3], "output_height");
  host::RequireExactStr(a[4], "device");
  const int64_t out_w = width.cast<int64_t>();
  const int64_t out_h = height.cast<int64_t>();
  const std::string device = ResolvedDevice(a[4]);

  std::exception_ptr failure;
  py::object image = TensorViaNumpyBridge(a[0], &failure);
  // The homography is converted only if the image was, so the logged text is that of the first
  // failure.
  py::object homography = failure ? py::none() : TensorViaNumpyBridge(a[1], &failure);
  std::string text;
  if (!failure) {
    const at::Tensor image_t = THPVariable_Unpack(image.ptr());
    const at::Tensor homography_t = THPVariable_Unpack(homography.ptr());
    // Success is judged by this optional, not by the error text, which could be empty. Exceptions
    // are caught inside the scope without the GIL, and logging and the cv2 call wait until it is
    // held again.
    std::optional<cv::Mat> warped;
    {
      host::WithoutGil release;
      try {
        warped = mivra::WarpImageTensor(image_t, homography_t, out_w, out_h, device);
      } catch (const std::exception& e) {
        text = mivra::FailureText(e);
      }
    }
    if (warped) return host::MatToHost(std::move(*warped));
  } else {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    }
  }
  host::LogError("PyTorch warping failed: " + text + ", falling back to OpenCV");
  // The fallback starts again from the caller's own objects, and its errors reach the caller.
  return py::module_::import("cv2").attr("warpPerspective")(a[0], a[1], py::make_tuple(width, height));
}

py::object EvaluateKeypointsForFrameGpuEntry(py::args args, py::kwargs kwargs) {
  auto a = host::BindArgs("evaluate_keypoints_for_frame_gpu",
                          {"template_keypoints", "frame_keypoints", "frame",
                           "floor_markings_template", host::Param("device", py::str("cuda"))},
                          args, kwargs);
  const py::handle tk = a[0], fk = a[1], frame = a[2], tmpl = a[3];
  // A value equal to "cuda" becomes "cpu" without CUDA; any other value reaches the warp as
  // it is, whose argument check refuses a device that is not exactly a str (before the
  // warp's own fallback: this function's handler takes that error).
  mivra::WarpInputs warp;
  // This default stays for a non-exact str equal to "cuda" on a host without CUDA, which is
  // accepted, and for a refused device, whose error travels in the warp inputs.
  std::string device = "cpu";
  if (PyUnicode_CheckExact(a[4].ptr())) {
    device = ResolvedDevice(a[4]);
  } else {
    const int is_cuda = PyObject_RichCompareBool(a[4].ptr(), py::str("cuda").ptr(), Py_EQ);
    if (is_cuda < 0) throw py::error_already_set();
    if (!is_cuda || mivra::ResolveTensorDevice("cuda") != "cpu") {
      if (const auto refused = host::CatchExceptionFamily(
              [&] { host::RequireExactStr(a[4], "device"); })) {
        warp.entry_error = HostFailure(*refused);
      }
    }
  }

  // Steps 3 to 5 on the host's lists: pairs up to the shorter list, (0, 0) frame points
  // dropped; with 4 or more pairs, their points and the template corners as numbers. The
  // core pairs the two lists by position again.
  mivra::Keypoints template_points, frame_points;
  bool too_few = false;
  const std::optional<py::error_already_set> read_failed = host::CatchExceptionFamily([&] {
    py::iterator ti = py::iter(tk), fi = py::iter(fk);
    std::vector<py::object> template_entries, frame_entries;
    std::vector<size_t> kept;
    // The template iterator moves first, so when the template is the shorter list no extra frame
    // entry is consumed.
    while (true) {
      PyObject* t = PyIter_Next(ti.ptr());
      if (t == nullptr) break;
      py::object t_entry = py::reinterpret_steal<py::object>(t);
      PyObject* f = PyIter_Next(fi.ptr());
      if (f == nullptr) break;
      py::object f_entry = py::reinterpret_steal<py::object>(f);
      if (!host::IsMissingEntry(f_entry)) kept.push_back(frame_entries.size());
      template_entries.push_back(t_entry);
      frame_entries.push_back(f_entry);
    }
    // PyIter_Next returns null both at the end and on an error, so this one test after the loop
    // covers both iterators.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Counting comes before conversion: with 3 present pairs the score is 0.0 even if one of them
    // could not be read as numbers.
    if (kept.size() < 4) {
      too_few = true;
      return;
    }
    const size_t n_template = py::len(tk);
    // Sized by the whole template, since a corner slot may lie beyond the pairs. With 32 template
    // entries and 10 frame entries there are 32 template points and 10 frame points, and template
    // slots that were not read stay NaN.
    template_points.assign(n_template, mivra::Keypoint(NAN, NAN));
    frame_points.assign(frame_entries.size(), mivra::Keypoint(0, 0));
    // All template points are read before any frame point, which decides which error is reported
    // when both lists hold a bad entry.
    for (size_t j : kept) template_points[j] = host::ReadKeypoint(template_entries[j]).point;
    for (size_t j : kept) frame_points[j] = host::ReadKeypoint(frame_entries[j]).point;
    for (int slot : mivra::kCornerSlots) {
      if (static_cast<size_t>(slot) >= n_template) break;  // the core raises IndexError there
      template_points[slot] = host::ReadKeypoint(host::EntryItem(tk, slot)).point;
    }
  });
  if (too_few) return py::float_(0.0);
  if (read_failed) {
    // A ValueError while reading scores 0.0, while any other failure of the Exception family goes
    // to the single-frame scorer.
    if (read_failed->matches(PyExc_ValueError)) {
      host::LogDebug("Keypoint evaluation failed: " + host::ExceptionText(*read_failed));
      return py::float_(0.0);
    }
    host::LogError("GPU evaluation failed: " + host::ExceptionText(*read_failed) +
                   ", falling back to CPU");
    return SingleFrameScore(tk, fk, frame, tmpl);
  }

  std::exception_ptr frame_error;
  py::object frame_owner;
  mivra::FrameEdges edges;
  try {
    edges = FrameEdgesFromHost(frame, &frame_owner);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    // The failure is handed to the core with the other inputs instead of ending the call here.
    frame_error = HostFailure(e);
  }
  py::object image_tensor;
  if (!warp.image_error) image_tensor = TensorViaNumpyBridge(tmpl, &warp.image_error);
  if (!warp.image_error) warp.image = THPVariable_Unpack(image_tensor.ptr());
  host::HostMat cv_template;
  std::string cv_error;
  // The template is read a second time as a Mat, with its own error, so one reading can fail while
  // the other succeeds. The owners declared here must outlive the scoring below, which uses host
  // pixels without the GIL.
  if (!host::TryMatFromHost(tmpl, "warpPerspective", "src", &cv_template, &cv_error)) {
    warp.cv_error = std::make_exception_ptr(mivra::RuntimeError(cv_error));
  }
  warp.cv_image = cv_template.mat;

  mivra::TensorWarpScore result;
  {
    host::WithoutGil release;
    result = mivra::ScoreKeypointsWithTensorWarp(template_points, frame_points, edges,
                                                 frame_error, std::move(warp), device);
  }
  // The rescoring reads the host's original lists and images again, with the GIL held, and uses
  // nothing from the tensor attempt.
  if (result.fall_back) return SingleFrameScore(tk, fk, frame, tmpl);
  return py::float_(result.score.value);
}

}  // namespace pymivra

// evaluate_keypoints_batch_gpu and evaluate_keypoints_batch_for_frame: the host arguments are
// read once under the GIL into a C++ snapshot that keeps where the plain steps would fail;
// the evaluation runs without the GIL (taking it only to print and log); the per-set
// fallbacks run the host's own scorers.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>
#include <torch/csrc/autograd/python_variable.h>

#include "mivra/accelerated/batch_steps.h"
#include "mivra/accelerated/device.h"
#include "mivra/records/pitch.h"
#include "mivra/util/clock.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"
#include "pymivra/accelerated/accelerated.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

namespace {

std::string Seconds(double since) {
  return mivra::FormatFixed(mivra::WallClockSeconds() - since, 3) + "s";
}

// Runs `read`; a failure of the host's Exception family becomes the set's recorded failure.
template <typename F>
bool Recorded(std::exception_ptr* failure, F&& read) {
  try {
    read();
    return true;
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    *failure = HostFailure(e);
    return false;
  }
}

// The template keypoints, each converted once when a set first needs it.
class TemplateEntries {
 public:
  explicit TemplateEntries(py::handle list) : entries_(host::Snapshot(list)) {
    const size_t n = entries_.size();
    points_.assign(n, mivra::Keypoint(NAN, NAN));
    errors_.resize(n);
    read_.assign(n, false);
  }
  size_t size() const { return points_.size(); }
  // The entry's failure, or null once it is converted.
  std::exception_ptr Need(size_t j) {
    if (!read_[j]) {
      read_[j] = true;
      Recorded(&errors_[j], [&] {
        points_[j] = host::ReadKeypoint(entries_[j]).point;
      });
    }
    return errors_[j];
  }
  const mivra::Keypoints& points() const { return points_; }

 private:
  std::vector<py::object> entries_;
  mivra::Keypoints points_;
  std::vector<std::exception_ptr> errors_;
  std::vector<bool> read_;
};

// Step 1's reading of one set: the entries paired with the template (up to the shorter list),
// missing when x == 0 and then y == 0; with 4 or more present, the template points of the
// present pairs, the set's coordinates and the template corners converted. A failure there is
// recorded as the set's Step 1 failure.
mivra::Keypoints ReadSet(py::handle set, TemplateEntries& tmpl, std::exception_ptr* failure) {
  mivra::Keypoints points;
  std::vector<py::object> present;
  std::vector<size_t> present_slots;
  const bool read = Recorded(failure, [&] {
    py::iterator it = py::iter(set);
    for (size_t j = 0; j < tmpl.size(); ++j) {
      PyObject* next = PyIter_Next(it.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      py::object entry = py::reinterpret_steal<py::object>(next);
      const bool missing = host::IsMissingEntry(entry);
      points.emplace_back(missing ? mivra::Keypoint(0, 0) : mivra::Keypoint(NAN, NAN));
      if (!missing) {
        present.push_back(entry);
        present_slots.push_back(j);
      }
    }
  });
  if (!read || present.size() < 4) return points;  // too few pairs: dropped unread
  for (size_t slot : present_slots) {
    if ((*failure = tmpl.Need(slot))) return points;
  }
  const bool converted = Recorded(failure, [&] {
    for (size_t k = 0; k < present.size(); ++k) {
      points[present_slots[k]] = mivra::Keypoint(host::CoordinateAsDouble(host::EntryItem(present[k], 0)),
                                                 host::CoordinateAsDouble(host::EntryItem(present[k], 1)));
    }
  });
  if (!converted) return points;
  for (int slot : mivra::kCornerSlots) {
    if (static_cast<size_t>(slot) < tmpl.size() && (*failure = tmpl.Need(slot))) return points;
  }
  return points;
}

// The edges of a frame other than the first: only its line task reads it, so a frame the
// detection cannot take fails there, with cv2's text.
mivra::FrameEdges EdgesOfLaterFrame(py::handle frame, std::vector<py::object>* keep_alive) {
  host::HostMat mat;
  std::string error;
  if (!host::TryMatFromHost(frame, "cvtColor", "src", &mat, &error)) {
    return mivra::FrameEdges::FromError(cv::Size(0, 0),
                                        std::make_exception_ptr(mivra::RuntimeError(error)));
  }
  keep_alive->push_back(mat.owner);
  return mivra::FrameEdges::FromFrame(mat.mat);
}

// The template as Step 2 makes it a tensor (torch.from_numpy, so the accepted arrays and the
// errors are torch's), prepared from a Mat of its values: 8-bit as it is, any other type as
// the float32 values Step 2 converts it to.
struct HostTemplate {
  std::shared_ptr<const mivra::TemplateImage> image;  // its own copy of the pixels
  std::exception_ptr error;
};

HostTemplate TemplateFromHost(py::handle tmpl) {
  HostTemplate out;
  py::object tensor_obj;
  const bool ok = Recorded(&out.error, [&] {
    tensor_obj = py::module_::import("torch").attr("from_numpy")(tmpl);
    const Py_ssize_t ndim = py::len(tmpl.attr("shape"));
    if (ndim == 2) return;
    if (ndim < 2) {  // t_h, t_w = shape[:2]
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", ndim);
      throw py::error_already_set();
    }
    if (ndim > 3) tensor_obj.attr("permute")(2, 0, 1);  // raises torch's own text
  });
  if (!ok) return out;
  at::Tensor t = THPVariable_Unpack(tensor_obj.ptr());
  if (t.scalar_type() != at::kByte) t = t.to(at::kFloat);
  t = t.contiguous();
  const int channels = t.dim() == 3 ? static_cast<int>(t.size(2)) : 1;
  const int depth = t.scalar_type() == at::kByte ? CV_8U : CV_32F;
  if (channels < 1 || channels > CV_CN_MAX) {
    out.error = std::make_exception_ptr(
        mivra::RuntimeError("template of " + std::to_string(channels) + " channels"));
    return out;
  }
  cv::Mat view(static_cast<int>(t.size(0)), static_cast<int>(t.size(1)), CV_MAKETYPE(depth, channels),
               t.data_ptr());
  // Prepared once for the calls with the same pixels, as the chain's own scorers do.
  out.image = mivra::SharedTemplateImage(view);
  return out;
}

}  // namespace

std::exception_ptr HostFailure(const py::error_already_set& e) {
  // A value error stays one: some callers tell it from the others.
  if (e.matches(PyExc_ValueError)) {
    return std::make_exception_ptr(mivra::ValueError(host::ExceptionText(e)));
  }
  return std::make_exception_ptr(mivra::RuntimeError(host::ExceptionText(e)));
}

py::object SingleFrameScore(py::handle template_keypoints, py::handle keypoints, py::handle frame,
                            py::handle tmpl) {
  host::RequireExactList(template_keypoints, "template_keypoints");
  host::RequireExactList(keypoints, "frame_keypoints");
  return EvaluateKeypointsForFrame(template_keypoints, keypoints, frame, tmpl);
}

std::string ResolvedDevice(py::handle device) {
  return mivra::ResolveTensorDevice(py::str(device).cast<std::string>());
}

py::object EvaluateKeypointsBatchGpu(py::handle template_keypoints,
                                     py::handle frame_keypoints_list, py::handle frames,
                                     py::handle floor_markings_template, py::handle device) {
  const std::string device_text = ResolvedDevice(device);
  const std::vector<py::object> frame_list = host::Snapshot(frames);
  const size_t batch_size = frame_list.size();
  if (batch_size == 0) return py::list();
  std::vector<py::object> keep_alive;
  py::object first_owner;
  std::vector<mivra::FrameEdges> edges;
  edges.push_back(FrameEdgesFromHost(frame_list[0], &first_owner));  // errors reach the caller
  keep_alive.push_back(first_owner);

  // The snapshot: one edge value per distinct frame object.
  std::unordered_map<PyObject*, size_t> first_position = {{frame_list[0].ptr(), 0}};
  for (size_t i = 1; i < batch_size; ++i) {
    auto found = first_position.find(frame_list[i].ptr());
    if (found != first_position.end()) {
      edges.push_back(edges[found->second]);
      continue;
    }
    first_position.emplace(frame_list[i].ptr(), i);
    edges.push_back(EdgesOfLaterFrame(frame_list[i], &keep_alive));
  }
  const std::vector<py::object> set_list = host::Snapshot(frame_keypoints_list);
  TemplateEntries tmpl(template_keypoints);
  mivra::BatchGpuInputs inputs;
  inputs.step1_errors.resize(set_list.size());
  std::vector<mivra::Keypoints> sets;
  for (size_t i = 0; i < set_list.size() && i < batch_size; ++i) {
    sets.push_back(ReadSet(set_list[i], tmpl, &inputs.step1_errors[i]));
  }
  HostTemplate image = TemplateFromHost(floor_markings_template);
  inputs.template_error = image.error;
  const mivra::TemplateImage no_template{cv::Mat()};

  std::string failure;
  std::vector<mivra::Score> scores;
  {
    host::WithoutGil release;
    try {
      scores = mivra::BatchGpuScores(tmpl.points(), sets, edges,
                                     image.image ? *image.image : no_template, inputs,
                                     device_text, mivra::BatchScoringOptions{});
    } catch (const std::exception& e) {
      failure = mivra::FailureText(e);
      if (failure.empty()) failure = " ";
    }
  }
  if (failure.empty()) {
    py::list out;
    for (const mivra::Score& s : scores) out.append(py::float_(s.value));
    return out;
  }
  host::LogError("Batch GPU evaluation failed: " + (failure == " " ? std::string() : failure) +
                 ", falling back to sequential CPU");
  py::list out;
  for (size_t i = 0; i < set_list.size() && i < batch_size; ++i) {
    out.append(SingleFrameScore(template_keypoints, set_list[i], frame_list[i],
                                floor_markings_template));
  }
  return out;
}

py::object EvaluateKeypointsBatchGpuEntry(py::args args, py::kwargs kwargs) {
  auto [tk, sets, frames, tmpl, device] = host::BindArgsCounted(
      "evaluate_keypoints_batch_gpu",
      {"template_keypoints", "frame_keypoints_list", "frames", "floor_markings_template",
       host::Param("device", py::str("cuda"))},
      args, kwargs);
  host::RequireExactList(tk, "template_keypoints");
  host::RequireExactList(sets, "frame_keypoints_list");
  host::RequireExactList(frames, "frames");
  host::RequireExactStr(device, "device");
  return EvaluateKeypointsBatchGpu(tk, sets, frames, tmpl, device);
}

py::object EvaluateKeypointsBatchForFrameEntry(py::args args, py::kwargs kwargs) {
  const auto a = host::BindArgs(
      "evaluate_keypoints_batch_for_frame",
      {"template_keypoints", "frame_keypoints_list", "frame", "floor_markings_template",
       host::Param("device", py::str("cuda")), host::Param("batch_size", py::int_(32))},
      args, kwargs);
  // Named handles (lambdas below capture them).
  const py::handle tk = a[0], sets = a[1], frame = a[2], tmpl = a[3], device = a[4];
  host::RequireExactList(tk, "template_keypoints");
  host::RequireExactList(sets, "frame_keypoints_list");
  host::RequireExactStr(device, "device");
  host::ArgInt(a[5], "batch_size");  // checked, not used: every set goes to one call
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(sets.ptr()));
  if (n == 0) return py::list();
  if (n == 1) {
    const double start = mivra::WallClockSeconds();
    py::object set = host::ListItem(sets, 0);
    host::RequireExactList(set, "frame_keypoints");
    py::object score = EvaluateKeypointsForFrameOpencvCuda(tk, set, frame, tmpl);
    host::Print("[Single eval] Time: " + Seconds(start));
    py::list out;
    out.append(score);
    return out;
  }
  const double prep_start = mivra::WallClockSeconds();
  py::list frames;
  for (size_t i = 0; i < n; ++i) frames.append(frame);
  host::Print("[Batch For Frame] Preparation: " + Seconds(prep_start) + " for " +
              std::to_string(n) + " candidates");
  py::object scores;
  const std::optional<py::error_already_set> failed = host::CatchExceptionFamily([&] {
    const double batch_start = mivra::WallClockSeconds();
    scores = EvaluateKeypointsBatchGpu(tk, sets, frames, tmpl, device);
    host::Print("[Batch For Frame] GPU batch call: " + Seconds(batch_start));
  });
  if (!failed) return scores;
  host::LogWarning("Batch GPU evaluation failed: " + host::ExceptionText(*failed) +
                   ", falling back to sequential");
  py::list out;
  for (const py::object& set : host::Snapshot(sets)) {
    py::object score;
    const std::optional<py::error_already_set> set_failed = host::CatchExceptionFamily([&] {
      host::RequireExactList(set, "frame_keypoints");
      score = EvaluateKeypointsForFrameOpencvCuda(tk, set, frame, tmpl);
    });
    if (set_failed) {
      host::LogDebug("Error evaluating keypoints: " + host::ExceptionText(*set_failed));
      score = py::float_(0.0);
    }
    out.append(score);
  }
  return out;
}

}  // namespace pymivra

// Pose-detector keypoints: the batch form keyed by absolute frame number with fixed gates,
// and predict_keypoints, batched, keyed from 0, with the caller's gates. Both share the
// per-frame conversion: collect every instance's keypoints, fit them to n_keypoints, gate
// each by its confidence (the corner threshold at the positions in CORNER_INDICES).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivra/miner/pose.h"
#include "pymivra/host/args.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/miner/miner.h"

namespace pymivra {

namespace {

// One collected keypoint before gating. The coordinates stay host objects, so they go into the
// result tuples without passing through a C++ integer; only the confidence becomes a C++ number,
// for the comparison with a threshold.
struct PoseKeypoint {
  py::object x, y;  // host ints
  double confidence;
};

// The frame's `keypoints`, or nothing when the field is absent or None.
std::optional<py::object> FrameKeypointsField(py::handle detection) {
  std::optional<py::object> keypoints = host::GetAttrIfPresent(detection, "keypoints");
  if (!keypoints || keypoints->is_none()) return std::nullopt;
  return keypoints;
}

// Every instance's keypoints, instance by instance, rows in order.
std::vector<PoseKeypoint> CollectKeypoints(py::handle keypoints) {
  std::vector<PoseKeypoint> collected;
  Py_ssize_t i = 0;
  for (py::handle instance : keypoints.attr("data")) {
    Py_ssize_t k_id = 0;
    for (py::handle row : instance) {
      // A row must hold exactly three values. The third is not used, because the confidence comes
      // from `conf`.
      std::vector<py::object> xyz = host::UnpackExactly(row, 3);
      py::object conf = keypoints.attr("conf")[py::int_(i)][py::int_(k_id)];
      const double confidence = host::HostFloat(conf);
      py::object x = host::HostInt(xyz[0]);
      py::object y = host::HostInt(xyz[1]);
      collected.push_back({x, y, confidence});
      ++k_id;
    }
    ++i;
  }
  return collected;
}

// A count of zero or below gives an empty list.
py::list ZeroKeypoints(int64_t n_keypoints) {
  py::list out;
  for (int64_t i = 0; i < n_keypoints; ++i) out.append(py::make_tuple(0, 0));
  return out;
}

// Fit to n_keypoints and gate: a confidence strictly below its threshold gives (0, 0).
py::list FitAndGate(py::handle self, const std::vector<PoseKeypoint>& collected,
                    int64_t n_keypoints, double regular, double corner) {
  // The position in the flattened list decides everything below: the first `kept` entries come
  // from `collected`, the rest are filler.
  const mivra::PoseFit fit = mivra::FitPoseKeypoints(collected.size(), n_keypoints);
  py::list out;
  const size_t total = fit.kept + fit.filler;
  for (size_t idx = 0; idx < total; ++idx) {
    py::object corner_indices = self.attr("CORNER_INDICES");
    const int member = PySequence_Contains(corner_indices.ptr(), py::int_(idx).ptr());
    // The membership test returns -1 with a host error set, which would otherwise count as true
    // and pick the corner threshold.
    if (member < 0) throw py::error_already_set();
    const double threshold = member ? corner : regular;
    if (idx >= fit.kept) {  // filler (0, 0, 0.0)
      out.append(py::make_tuple(0, 0));
      continue;
    }
    const PoseKeypoint& kp = collected[idx];
    if (mivra::PassesPoseGate(kp.confidence, threshold)) {
      out.append(py::make_tuple(kp.x, kp.y));
    } else {
      out.append(py::make_tuple(0, 0));
    }
  }
  return out;
}

}  // namespace

// A frame without keypoints gets no entry here, and an error in one frame ends the whole call;
// PredictKeypoints writes zero pairs in both of these cases for the error types it catches.
py::dict DetectKeypointsBatch(py::args args, py::kwargs kwargs) {
  auto [self, batch_images, offset_arg, n_keypoints_arg] =
      host::BindArgs("Mivra._detect_keypoints_batch",
                     {"self", "batch_images", "offset", "n_keypoints"}, args, kwargs);
  host::RequireExactList(batch_images, "batch_images");
  py::object offset = host::ArgInt(offset_arg, "offset");
  const int64_t n_keypoints = host::ArgInt64(n_keypoints_arg, "n_keypoints");

  py::dict keypoints;
  py::object results = self.attr("keypoints_model_yolo").attr("predict")(batch_images);
  if (results.is_none()) return keypoints;
  Py_ssize_t frame_idx_in_batch = 0;
  for (py::handle detection : results) {
    std::optional<py::object> field = FrameKeypointsField(detection);
    if (field) {
      // Host addition, so an offset beyond int64 still works. The index counts skipped frames too:
      // with offset 100 and no keypoints in the second of three frames, the keys are 100 and 102.
      py::object frame_id = offset + py::int_(frame_idx_in_batch);
      keypoints[frame_id] = FitAndGate(self, CollectKeypoints(*field), n_keypoints,
                                       mivra::kPoseConfidence, mivra::kPoseCornerConfidence);
    }
    ++frame_idx_in_batch;
  }
  return keypoints;
}

py::dict PredictKeypoints(py::args args, py::kwargs kwargs) {
  auto [self, images, n_keypoints_arg, batch_size_arg, conf_threshold_arg,
        corner_conf_threshold_arg, verbose_arg] =
      host::BindArgs("Mivra.predict_keypoints",
                     {"self", "images", {"n_keypoints", py::int_(32)}, {"batch_size", host::None()},
                      {"conf_threshold", py::float_(0.5)},
                      {"corner_conf_threshold", py::float_(0.3)}, {"verbose", py::bool_(false)}},
                     args, kwargs);
  host::RequireExactList(images, "images");
  const int64_t n_keypoints = host::ArgInt64(n_keypoints_arg, "n_keypoints");
  // A range step: beyond int64 it means one batch (or none, when negative).
  std::optional<int64_t> batch_size;
  if (!batch_size_arg.is_none()) {
    py::object value = host::ArgInt(batch_size_arg, "batch_size");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is also a valid value, so only a set host error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    batch_size = overflow > 0 ? INT64_MAX : overflow < 0 ? -1 : static_cast<int64_t>(v);
  }
  const double conf_threshold = host::ArgFloat(conf_threshold_arg, "conf_threshold");
  const double corner_conf_threshold =
      host::ArgFloat(corner_conf_threshold_arg, "corner_conf_threshold");
  const bool verbose = host::Truthy(verbose_arg);

  py::dict keypoints;
  const int64_t n_frames = static_cast<int64_t>(PyList_GET_SIZE(images.ptr()));
  // Comes before the zero-step check, so an empty list with batch_size 0 returns an empty dict
  // instead of raising.
  if (n_frames == 0) return keypoints;
  const int64_t step = batch_size ? *batch_size : n_frames;
  if (step == 0) throw py::value_error("range() arg 3 must not be zero");
  // A negative step must not enter the loop, since batch_start would fall and never reach
  // n_frames. With 10 frames and a step of 4 the batches are 0-4, 4-8 and 8-10, end excluded; a
  // step of INT64_MAX makes one batch and then ends the loop without overflowing.
  for (int64_t batch_start = 0; step > 0 && batch_start < n_frames; batch_start += step) {
    const int64_t batch_end = std::min(batch_start + step, n_frames);
    py::object batch_images = host::ListSlice(images, batch_start, batch_end);
    if (verbose) {
      host::Print("Processing keypoints batch " + std::to_string(batch_start) + "-" +
                  std::to_string(batch_end - 1) + " (" + std::to_string(batch_end - batch_start) +
                  " images)");
    }
    py::dict kwargs;
    kwargs["verbose"] = py::bool_(false);
    kwargs["save"] = py::bool_(false);
    // The detector runs with a fixed confidence of its own; the caller's two thresholds apply
    // later, in FitAndGate.
    kwargs["conf"] = py::float_(mivra::kPoseDetectorConfidence);
    py::object results = self.attr("keypoints_model_yolo").attr("predict")(batch_images, **kwargs);
    if (results.is_none()) {
      for (int64_t f = batch_start; f < batch_end; ++f) keypoints[py::int_(f)] = ZeroKeypoints(n_keypoints);
      continue;
    }
    int64_t batch_idx = 0;
    for (py::handle detection : results) {
      py::int_ frame_idx(batch_start + batch_idx);
      // Advanced before either `continue` below, so a zeroed frame does not shift the keys of
      // those after it.
      ++batch_idx;
      std::optional<py::object> field = FrameKeypointsField(detection);
      if (!field) {
        keypoints[frame_idx] = ZeroKeypoints(n_keypoints);
        continue;
      }
      std::vector<PoseKeypoint> collected;
      // Only the collection is guarded. Other error types, and errors from FitAndGate such as a
      // missing CORNER_INDICES, leave the method.
      try {
        collected = CollectKeypoints(*field);
      } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_AttributeError) || e.matches(PyExc_IndexError) ||
              e.matches(PyExc_TypeError))) {
          throw;
        }
        keypoints[frame_idx] = ZeroKeypoints(n_keypoints);
        continue;
      }
      keypoints[frame_idx] =
          FitAndGate(self, collected, n_keypoints, conf_threshold, corner_conf_threshold);
    }
  }
  return keypoints;
}

}  // namespace pymivra

// Mivra.predict_batch: detection, team classification, the keypoint network and keypoint
// post-processing of one batch, each a direct call, each timed by one printed line.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "mivra/records/pitch.h"
#include "mivra/util/clock.h"
#include "mivra/util/pyformat.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/miner/miner.h"
#include "pymivra/network/network.h"
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/team/team.h"

namespace pymivra {

namespace {

void PrintTiming(const char* label, double start) {
  host::Print(std::string(label) + mivra::FormatPythonFloat(mivra::WallClockSeconds() - start));
}

// A garbage collection, then the CUDA cache release and a device synchronisation when CUDA
// is available.
void FlushMemory() {
  py::module_::import("gc").attr("collect")();
  py::object cuda = host::ModuleAttr("torch").attr("cuda");
  if (host::Truthy(cuda.attr("is_available")())) {
    cuda.attr("empty_cache")();
    cuda.attr("synchronize")();
  }
}

bool ErrorIsOneOf(const py::error_already_set& e, std::initializer_list<PyObject*> kinds) {
  for (PyObject* kind : kinds) {
    if (e.matches(kind)) return true;
  }
  return false;
}

py::object Multiply(py::handle a, py::handle b) {
  PyObject* product = PyNumber_Multiply(a.ptr(), b.ptr());
  if (product == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(product);
}

// frame.shape[:2] as (height, width).
std::pair<py::object, py::object> FrameSize(py::handle frame) {
  py::object shape = frame.attr("shape");
  py::object head = shape[py::slice(py::none(), py::int_(2), py::none())];
  std::vector<py::object> hw = host::UnpackExactly(head, 2);
  return {hw[0], hw[1]};
}

// One frame's network entry as a keypoint list of 32 pixel pairs (the network's shares of
// the frame's own width and height, truncated), or [] for an entry that is not a dict.
// KeyError, TypeError and ValueError of one keypoint leave it at the values reached;
// IndexError, ValueError and AttributeError of the frame give 32 (0, 0) pairs.
py::list ConvertFrameKeypoints(py::handle kp_dict, py::handle frame) {
  py::list frame_keypoints;
  try {
    auto [height, width] = FrameSize(frame);
    if (PyDict_Check(kp_dict.ptr())) {
      for (int idx = 0; idx < mivra::kNumPitchKeypoints; ++idx) {
        py::object x = py::int_(0), y = py::int_(0);
        py::int_ kp_idx(idx + 1);
        if (PySequence_Contains(kp_dict.ptr(), kp_idx.ptr()) == 1) {
          try {
            py::object kp_data = kp_dict[kp_idx];
            if (PyDict_Check(kp_data.ptr()) && kp_data.contains("x") && kp_data.contains("y")) {
              x = host::HostInt(Multiply(kp_data["x"], width));
              y = host::HostInt(Multiply(kp_data["y"], height));
            }
          } catch (py::error_already_set& e) {
            if (!ErrorIsOneOf(e, {PyExc_KeyError, PyExc_TypeError, PyExc_ValueError})) throw;
          }
        } else if (PyErr_Occurred()) {
          throw py::error_already_set();
        }
        frame_keypoints.append(py::make_tuple(x, y));
      }
    }
  } catch (py::error_already_set& e) {
    if (!ErrorIsOneOf(e, {PyExc_IndexError, PyExc_ValueError, PyExc_AttributeError})) throw;
    frame_keypoints = py::list();
    for (int i = 0; i < mivra::kNumPitchKeypoints; ++i) frame_keypoints.append(py::make_tuple(0, 0));
  }
  return frame_keypoints;
}

// Padded with (0, 0) pairs or cut to n_keypoints.
py::list ShapeKeypoints(py::list keypoints, int64_t n_keypoints) {
  if (static_cast<int64_t>(keypoints.size()) < n_keypoints) {
    while (static_cast<int64_t>(keypoints.size()) < n_keypoints)
      keypoints.append(py::make_tuple(0, 0));
    return keypoints;
  }
  return host::ListSlice(keypoints, 0, static_cast<Py_ssize_t>(n_keypoints < 0 ? 0 : n_keypoints));
}

// One run of consecutive frames of one size: [begin, end) of the batch.
struct SizeRun {
  Py_ssize_t begin = 0, end = 0;
  py::object height, width;
};

// The batch cut into runs of consecutive frames of one size. The first frame's size must be
// readable (its error propagates); a later frame whose size cannot be read stays in the run
// before it, and post-processing meets its error on that frame alone.
std::vector<SizeRun> RunsOfOneSize(py::handle batch_images) {
  // The detectors and the network are host code: the list is read as it is now.
  const Py_ssize_t n_frames = PyList_GET_SIZE(batch_images.ptr());
  auto [height, width] = FrameSize(host::ListItem(batch_images, 0));
  std::vector<SizeRun> runs{{0, n_frames, height, width}};
  for (Py_ssize_t i = 1; i < n_frames; ++i) {
    std::pair<py::object, py::object> size;
    if (host::CatchExceptionFamily([&] {
          size = FrameSize(host::ListItem(batch_images, static_cast<size_t>(i)));
        })) {
      continue;
    }
    SizeRun& last = runs.back();
    if (host::Compare(size.first, last.height, Py_EQ) &&
        host::Compare(size.second, last.width, Py_EQ)) {
      continue;
    }
    last.end = i;
    runs.push_back({i, n_frames, size.first, size.second});
  }
  return runs;
}

// Post-processing works with one frame size per call: each run of one size is its own call,
// with that run's size, records, frames and first frame number, so every frame's keypoints
// are placed in its own frame. A batch of one size makes one call with the batch's own lists.
py::list PostProcessBySize(py::handle self, const py::list& results, py::handle batch_images,
                           const py::object& offset) {
  const std::vector<SizeRun> runs = RunsOfOneSize(batch_images);
  py::object template_keypoints = self.attr("template_keypoints");
  py::object template_image = self.attr("template_image");
  if (runs.size() == 1) {
    return RunKeypointsPostProcessingOnHost(results, runs[0].width, runs[0].height, batch_images,
                                            template_keypoints, template_image, offset,
                                            py::none());
  }
  py::list processed;
  for (const SizeRun& run : runs) {
    py::list records = RunKeypointsPostProcessingOnHost(
        host::ListSlice(results, run.begin, run.end), run.width, run.height,
        host::ListSlice(batch_images, run.begin, run.end), template_keypoints, template_image,
        offset + py::int_(run.begin), py::none());
    for (py::handle record : records) processed.append(record);
  }
  return processed;
}

py::object PredictBatch(py::handle self, py::handle batch_images, py::handle offset_arg,
                        py::handle n_keypoints_arg) {
  host::RequireExactList(batch_images, "batch_images");
  const py::object offset = host::ArgInt(offset_arg, "offset");
  const int64_t n_keypoints = host::ArgInt64(n_keypoints_arg, "n_keypoints");
  const Py_ssize_t n_frames = PyList_GET_SIZE(batch_images.ptr());

  double start = mivra::WallClockSeconds();
  const py::list detection_results = DetectObjectsBatch(self, batch_images);
  PrintTiming("Detection time: ", start);

  start = mivra::WallClockSeconds();
  const py::dict bboxes = TeamClassify(self, detection_results, batch_images, offset);
  PrintTiming("Team classify time: ", start);

  py::object pitch_batch_size = self.attr("pitch_batch_size");
  if (host::Compare(py::int_(n_frames), pitch_batch_size, Py_LT))
    pitch_batch_size = py::int_(n_frames);
  py::dict keypoints;

  start = mivra::WallClockSeconds();
  FlushMemory();
  py::object model = self.attr("keypoints_model");
  py::object kp_threshold = self.attr("kp_threshold");
  // An empty batch makes no network call (its pass size of 0 would be refused).
  py::list keypoints_result;
  if (n_frames > 0)
    keypoints_result = ProcessBatchInput(batch_images, model, kp_threshold, pitch_batch_size);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(keypoints_result.size()) && i < n_frames;
       ++i) {
    py::list frame_keypoints = ConvertFrameKeypoints(
        keypoints_result[i], host::ListItem(batch_images, static_cast<size_t>(i)));
    keypoints[offset + py::int_(i)] = ShapeKeypoints(frame_keypoints, n_keypoints);
  }
  PrintTiming("Keypoint time: ", start);

  py::object record_class = host::ModuleAttr("OskFrameResult");
  py::list results;
  for (Py_ssize_t i = 0; i < n_frames; ++i) {
    py::object frame_number = offset + py::int_(i);
    py::object frame_boxes = bboxes.attr("get")(frame_number, py::list());
    py::list default_keypoints;
    for (int64_t k = 0; k < n_keypoints; ++k) default_keypoints.append(py::make_tuple(0, 0));
    py::object frame_keypoints = keypoints.attr("get")(frame_number, default_keypoints);
    results.append(record_class(py::arg("frame_id") = frame_number, py::arg("boxes") = frame_boxes,
                                py::arg("keypoints") = frame_keypoints));
  }

  start = mivra::WallClockSeconds();
  if (n_frames > 0) results = PostProcessBySize(self, results, batch_images, offset);
  PrintTiming("Keypoint post processing time: ", start);
  FlushMemory();
  return results;
}

}  // namespace

py::object PredictBatchMethod(py::args args, py::kwargs kwargs) {
  auto [self, batch_images, offset, n_keypoints] = host::BindArgs(
      "Mivra.predict_batch", {"self", "batch_images", "offset", "n_keypoints"}, args, kwargs);
  return PredictBatch(self, batch_images, offset, n_keypoints);
}

}  // namespace pymivra

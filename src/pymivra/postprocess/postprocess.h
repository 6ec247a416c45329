// The post-processing bindings' shared pieces: host keypoint entries as the core reads them,
// the host's frame records behind the core's record interface, and the per-call context.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mivra/postprocess/passes.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

namespace py = pybind11;

// One host keypoint entry as duplicate removal reads it: item 0 compared with 0, item 1 only
// when item 0 is above 0 (the host's errors for a missing item or an incomparable value).
// Valid entries are converted to doubles (an int beyond the double range raises
// OverflowError); with `convert_all`, every entry whose items are real numbers is converted
// too (others hold NaN), as adjustment reads them.
mivra::DetectedKeypoint EntryFromHost(py::handle entry, bool convert_all);

// The module's TEMPLATE_KEYPOINTS, read now.
mivra::Keypoints TemplateTable();

// A list of new (int, int) tuples (or of as many ints as each entry has).
py::list IntKeypointsToHost(const mivra::IntKeypoints& keypoints);

// Runs `body` (a host call under the GIL) for a core task: an ordinary host error becomes a
// std::runtime_error carrying its text; anything else (an interrupt) becomes PassAbort.
void AsTaskError(const std::function<void()>& body);

// Raises the host error a PassAbort carries (with the GIL held).
[[noreturn]] void RaisePassAbort(const mivra::PassAbort& abort);

// The per-call context: the template snapshot (kept alive by `snapshot`), TEMPLATE_KEYPOINTS,
// the host's cpu_count() and the interrupt check. Take it with the GIL held.
struct HostContext {
  HostTemplateSnapshot snapshot;
  mivra::PostProcessContext core;
};
HostContext MakeHostContext();

// The frames of a batch: frames[i] for i < len(frames), None (or a None list) for no image.
// `keep_alive` receives the host objects owning the pixels.
mivra::BatchFrames BatchFramesFromHost(py::handle frames, size_t n_records,
                                       std::vector<py::object>* keep_alive);

// The host's records behind the core's record interface. Takes the GIL inside each call.
class HostRecords : public mivra::FrameRecords {
 public:
  explicit HostRecords(std::vector<py::object> records) : records_(std::move(records)) {}
  size_t size() const override { return records_.size(); }
  mivra::RecordKeypoints ReadForAdjustment(size_t i) override;
  mivra::IntKeypoints ReadConverted(size_t i) override;
  void WriteAdjusted(size_t i, const mivra::IntKeypoints& keypoints) override;
  void WriteChosen(size_t i, const mivra::IntKeypoints& keypoints) override;
  const std::vector<py::object>& objects() const { return records_; }
  // The error text of an argument of duplicate removal that it refuses (a frame size that is
  // no number): raised after the count, where duplicate removal checks its arguments.
  std::string size_argument_error;

 private:
  std::vector<py::object> records_;
};

// The host's text of duplicate removal's refusal of a frame size, or "" when it accepts it.
std::string FrameSizeArgumentError(py::handle value, const char* param);

// run_keypoints_post_processing on bound arguments, for the batch entry: returns the new
// list of the records.
py::list RunKeypointsPostProcessingOnHost(py::handle results_frames, py::handle frame_width,
                                          py::handle frame_height, py::handle frames,
                                          py::handle template_keypoints, py::handle template_image,
                                          py::handle offset, py::handle num_workers);

// The host functions (f(*args, **kwargs)), registered by the area's register_*.cc.
py::object ValidateWithNearbyKeypoints(const py::args& args, const py::kwargs& kwargs);
py::object RemoveDuplicateDetections(const py::args& args, const py::kwargs& kwargs);
py::object ProcessSingleFrameForPrediction(const py::args& args, const py::kwargs& kwargs);
py::object GenerateSparseKeypointsForFrame(const py::args& args, const py::kwargs& kwargs);
py::object EvaluateKeypointsForFrameTask(const py::args& args, const py::kwargs& kwargs);
py::object CalculateKeypointsScore(const py::args& args, const py::kwargs& kwargs);
py::object CalculateAndAdjustKeypoints(const py::args& args, const py::kwargs& kwargs);
py::object FixKeypoints(const py::args& args, const py::kwargs& kwargs);
py::object RunKeypointsPostProcessing(const py::args& args, const py::kwargs& kwargs);

}  // namespace pymivra

// The two passes and the post-processing entry: host arguments converted and checked, the
// records behind the core's record interface, the passes run by the core with the GIL
// released. Workers take the GIL only to read or write a record and to print.
#include "mivra/postprocess/passes.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mivra/util/errors.h"
#include "pymivra/accelerated/accelerated.h"
#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/host_access.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/projection/projection.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

namespace {

// The record's keypoints, or an empty list when it has none (no attribute, None, []).
py::object KeypointsOf(py::handle record) {
  // A missing or falsy value gives a new list that is not attached to the record. A non-empty
  // value of another kind, such as a tuple, is returned unchanged, so callers that need a list
  // must check.
  std::optional<py::object> keypoints = host::GetAttrIfPresent(record, "keypoints");
  if (!keypoints || !host::Truthy(*keypoints)) return py::list();
  return *keypoints;
}

// convert_keypoints_to_val_format of one list: each entry's numbers through int().
mivra::IntKeypoints ConvertedKeypoints(py::handle keypoints) {
  // Entries may have any length, and each keeps its own: (3.7, 4.2) becomes 3, 4 and an empty
  // entry stays empty.
  mivra::IntKeypoints out;
  for (py::handle entry : keypoints) {
    mivra::IntKeypoint k;
    PyObject* it = PyObject_GetIter(entry.ptr());
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
      py::object v = py::reinterpret_steal<py::object>(item);
      k.push_back(host::HostInt64(v));
    }
    // PyIter_Next returns null both at the end and on an error. Without this test a failing
    // iterator would pass for a short entry.
    if (PyErr_Occurred()) throw py::error_already_set();
    out.push_back(std::move(k));
  }
  return out;
}

// None means not given and yields no value; anything else must pass the integer check, whose error
// names the parameter.
std::optional<int64_t> OptionalInt(py::handle value, const char* param) {
  if (value.is_none()) return std::nullopt;
  return host::ArgInt64(value, param);
}

// A score of a host FrameAdjustResult: a number, None, or a value that does not compare with
// a number (kept as the text of that comparison's error).
void ReadScore(py::handle score, mivra::FrameAdjustResult* r) {
  if (score.is_none()) {
    r->has_score = false;
    return;
  }
  PyNumberMethods* nb = Py_TYPE(score.ptr())->tp_as_number;
  // Takes floats, integers (bool included) and objects with a float conversion of their own.
  // Complex numbers are excluded explicitly, so they go on to the comparison below.
  if (PyFloat_Check(score.ptr()) || PyLong_Check(score.ptr()) ||
      (!PyComplex_Check(score.ptr()) && nb != nullptr && nb->nb_float != nullptr)) {
    r->score = mivra::Score::Float(host::HostFloat(score));
    return;
  }
  try {
    // Run for its error alone. A string fails to compare and leaves that error's text; a value
    // that does compare but has no float conversion gets the text on the next line. Neither raises
    // here: the text travels with the result.
    host::Compare(score, py::float_(0.0), Py_GT);
    r->score_error = "must be real number, not " + host::TypeName(score);
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    r->score_error = host::ExceptionText(e);
  }
}

// The key of a frame index: an int, or a float or bool equal to one; other keys never
// match a frame.
std::optional<int64_t> FrameIndexKey(py::handle index) {
  // Python's bool is a kind of int, so True gives 1 here. An integer beyond 64 bits gives no key.
  if (PyLong_Check(index.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return v;
  }
  if (PyFloat_Check(index.ptr())) {
    const double d = PyFloat_AS_DOUBLE(index.ptr());
    // 2.0 gives key 2, while 2.5, NaN and infinity give none. The bound of 1e18 lies below the
    // int64_t limit of about 9.2e18, so the cast cannot overflow.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Turns the host's (index, score, success) triples into core results, keeping their order and any
// repeated index.
std::vector<mivra::FrameAdjustResult> FrameResultsFromHost(py::handle frame_results) {
  std::vector<mivra::FrameAdjustResult> out;
  for (py::handle element : frame_results) {
    std::vector<py::object> items = host::UnpackExactly(element, 3);
    std::optional<int64_t> key = FrameIndexKey(items[0]);
    mivra::FrameAdjustResult r;
    ReadScore(items[1], &r);
    r.adjusted_success = host::Truthy(items[2]);
    // Dropped only after score and success have been read, so a malformed element raises even when
    // its index could not match a frame.
    if (!key) continue;
    r.frame_index = *key;
    out.push_back(std::move(r));
  }
  return out;
}

// Asks for the length first, so an object without one, such as a generator, raises before any item
// is taken. The number of records then comes from the iteration, not from that length.
std::vector<py::object> RecordsByIteration(py::handle results_frames) {
  const Py_ssize_t n = PyObject_Length(results_frames.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<py::object> records;
  for (py::handle r : results_frames) records.push_back(py::reinterpret_borrow<py::object>(r));
  return records;
}

// Reads by index from 0 up to the length taken at the start. If the sequence gets shorter
// meanwhile, the host's IndexError propagates.
std::vector<py::object> RecordsByPosition(py::handle results_frames) {
  const Py_ssize_t n = PyObject_Length(results_frames.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<py::object> records;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* r = PySequence_GetItem(results_frames.ptr(), i);
    if (r == nullptr) throw py::error_already_set();
    // PySequence_GetItem returns a new reference, so it is taken over and not counted again.
    records.push_back(py::reinterpret_steal<py::object>(r));
  }
  return records;
}

// Builds a new list around the same record objects; the caller sees the changes made to the
// records themselves.
py::list RecordList(const std::vector<py::object>& records) {
  py::list out(records.size());
  for (size_t i = 0; i < records.size(); ++i) out[i] = records[i];
  return out;
}

// Runs a pass with the GIL released; an interrupt or exit request carried through the core
// is raised again here.
void RunReleased(const std::function<void()>& pass) {
  try {
    // The guard lives inside the try block, so unwinding takes the GIL back before the handler
    // touches the host error.
    host::WithoutGil release;
    pass();
  } catch (const mivra::PassAbort& abort) {
    RaisePassAbort(abort);
  }
}

}  // namespace

// Runs host code on behalf of the core and sorts its errors. An ordinary exception becomes a
// runtime_error with the same text, which the core can treat as a failed task. An interrupt or
// exit request is wrapped whole in a PassAbort, to be raised again by RaisePassAbort. C++
// exceptions pass through unchanged. The GIL must be held, also while the error is being read.
void AsTaskError(const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (host::IsExceptionFamily(e)) throw std::runtime_error(host::ExceptionText(e));
    throw mivra::PassAbort(std::make_shared<py::error_already_set>(std::move(e)));
  }
}

// Needs the GIL. The cast is unchecked: it relies on the payload being the error_already_set that
// AsTaskError stored.
void RaisePassAbort(const mivra::PassAbort& abort) {
  auto error = std::static_pointer_cast<py::error_already_set>(abort.payload());
  // Puts the error back as Python's current one, which the new error_already_set then picks up
  // with its type and value.
  error->restore();
  throw py::error_already_set();
}

// Makes a list of tuples, each as long as its keypoint; the numbers become Python integers.
py::list IntKeypointsToHost(const mivra::IntKeypoints& keypoints) {
  py::list out(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); ++i) {
    py::tuple t(keypoints[i].size());
    for (size_t j = 0; j < keypoints[i].size(); ++j) t[j] = py::int_(keypoints[i][j]);
    out[i] = t;
  }
  return out;
}

HostContext MakeHostContext() {
  // A stored template image that no scorer can take counts as no image: every frame then
  // gets the neutral outcome its scorers would give it, call after call.
  std::string image_error;
  // The snapshot comes first because the core context on the next line is built from its state.
  HostContext c{TakeTemplateSnapshot(&image_error), {}};
  c.core = mivra::PostProcessContext::Make(c.snapshot.state, TemplateTable());
  // Called by the core when it wants the count, possibly while the GIL is released, so it acquires
  // host access itself. It captures nothing and can outlive this function.
  c.core.processor_count = [] {
    host::HostAccess access;
    py::object count = py::module_::import("multiprocessing").attr("cpu_count")();
    return static_cast<size_t>(host::HostInt64(count));
  };
  return c;
}

// Gives one slot per record, whatever the number of frames. With 5 records and 3 frames, slots 3
// and 4 keep their default value; with 7 frames the last two are ignored. None leaves every slot
// at its default. Callers must have checked that `frames` is a list, because PyList_GET_SIZE does
// not check.
mivra::BatchFrames BatchFramesFromHost(py::handle frames, size_t n_records,
                                       std::vector<py::object>* keep_alive) {
  mivra::BatchFrames out(n_records);
  if (frames.is_none()) return out;
  const size_t n = std::min(n_records, static_cast<size_t>(PyList_GET_SIZE(frames.ptr())));
  for (size_t i = 0; i < n; ++i) {
    // Held and bounds-checked now: reading a frame's shape runs host code.
    py::object frame = host::ListItem(frames, i);
    if (frame.is_none()) continue;
    py::object owner;
    try {
      out[i] = FrameEdgesFromHost(frame, &owner);
    } catch (py::error_already_set& e) {
      // A frame without a usable shape: each scorer meets the error at its own step.
      if (!host::IsExceptionFamily(e)) throw;
      // The error is stored in the slot and not raised, so one bad frame does not stop the others
      // from being prepared.
      out[i] = mivra::FrameEdges::FromError(
          cv::Size(), std::make_exception_ptr(mivra::RuntimeError(host::ExceptionText(e))));
    }
    // The caller keeps this vector until its pass has ended. After a shape error the owner may be
    // null, which is harmless to hold.
    keep_alive->push_back(owner);
  }
  return out;
}

// Reads one record for the adjustment pass under the GIL. The order of the steps decides which
// error is reported: first a malformed entry, then a keypoints value that is not a list, then the
// stored size error. All of them become task errors.
mivra::RecordKeypoints HostRecords::ReadForAdjustment(size_t i) {
  host::HostAccess access;
  mivra::RecordKeypoints r;
  AsTaskError([&] {
    py::object keypoints = KeypointsOf(records_[i]);
    for (py::handle entry : keypoints) {
      std::vector<py::object> xy = host::UnpackExactly(entry, 2);
      // Counts over the whole list, also past the first 32 entries. Both numbers must be non-zero
      // after the integer conversion: (12, 7) counts, while (0.5, 7) does not, as 0.5 becomes 0.
      if (host::Truthy(host::HostInt(xy[0])) && host::Truthy(host::HostInt(xy[1]))) {
        ++r.original_count;
      }
    }
    host::RequireExactList(keypoints, "keypoints");
    if (!size_argument_error.empty()) throw std::runtime_error(size_argument_error);
    py::list head =
        host::ListSlice(keypoints, 0, static_cast<Py_ssize_t>(mivra::kKeypointListLength));
    // Passes true, so that an entry failing the x > 0 and y > 0 test still delivers the numbers it
    // holds.
    for (py::handle entry : head) r.entries.push_back(EntryFromHost(entry, true));
  });
  return r;
}

// Unlike ReadForAdjustment, this does not wrap errors: a bad number leaves as the host's own
// exception and not as a task error.
mivra::IntKeypoints HostRecords::ReadConverted(size_t i) {
  host::HostAccess access;
  return ConvertedKeypoints(KeypointsOf(records_[i]));
}

void HostRecords::WriteAdjusted(size_t i, const mivra::IntKeypoints& keypoints) {
  // Held here although WriteChosen acquires access as well: on an error its own access is already
  // gone when AsTaskError reads the exception.
  host::HostAccess access;
  AsTaskError([&] { WriteChosen(i, keypoints); });
}

void HostRecords::WriteChosen(size_t i, const mivra::IntKeypoints& keypoints) {
  host::HostAccess access;
  // Sets a new list on the record; a list that the caller took from it earlier is not altered.
  py::setattr(records_[i], "keypoints", IntKeypointsToHost(keypoints));
}

// The first pass as a host function: checks the arguments, reads records and frames under the GIL,
// runs the core without it and returns one (index, score, success) tuple per result.
py::object CalculateAndAdjustKeypoints(const py::args& args, const py::kwargs& kwargs) {
  auto [results_frames, frame_width, frame_height, frames, offset_arg, workers_arg] =
      host::BindArgs("calculate_and_adjust_keypoints",
                     {"results_frames",
                      {"frame_width", host::None()},
                      {"frame_height", host::None()},
                      {"frames", host::None()},
                      {"offset", py::int_(0)},
                      {"num_workers", host::None()}},
                     args, kwargs);
  // Checked for their kind only; the core pass is given neither size.
  OptionalInt(frame_width, "frame_width");
  OptionalInt(frame_height, "frame_height");
  // The last argument lets None through, which is the default for `frames`.
  host::RequireExactList(frames, "frames", true);
  const int64_t offset = host::ArgInt64(offset_arg, "offset");
  const std::optional<int64_t> num_workers = OptionalInt(workers_arg, "num_workers");

  HostRecords records(RecordsByIteration(results_frames));
  // Returns before the context is made, so an empty input needs neither the template table nor a
  // usable template image.
  if (records.size() == 0) return py::list();
  HostContext context = MakeHostContext();
  std::vector<py::object> keep_alive;
  const mivra::BatchFrames batch_frames = BatchFramesFromHost(frames, records.size(), &keep_alive);
  std::vector<mivra::FrameAdjustResult> results;
  RunReleased([&] {
    results = mivra::CalculateAndAdjustKeypoints(records, batch_frames, offset, num_workers,
                                                 context.core);
  });
  NoteOpenCvCudaProbe();
  py::list out(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    out[i] = py::make_tuple(results[i].frame_index, host::ScoreToHost(results[i].score),
                            py::bool_(results[i].adjusted_success));
  }
  return out;
}

// The second pass as a host function: takes the first pass's tuples, lets the core update the
// records in place and returns the same records in a new list. Here both frame sizes are required
// and do reach the core.
py::object FixKeypoints(const py::args& args, const py::kwargs& kwargs) {
  auto [results_frames, frame_results_arg, width_arg, height_arg, frames, offset, workers_arg] =
      host::BindArgs("fix_keypoints",
                     {"results_frames",
                      "frame_results",
                      "frame_width",
                      "frame_height",
                      {"frames", host::None()},
                      {"offset", py::int_(0)},
                      {"num_workers", host::None()}},
                     args, kwargs);
  host::RequireExactList(frame_results_arg, "frame_results");
  const int64_t frame_width = host::ArgInt64(width_arg, "frame_width");
  const int64_t frame_height = host::ArgInt64(height_arg, "frame_height");
  host::RequireExactList(frames, "frames", true);
  // Checked, but not passed on.
  host::ArgInt64(offset, "offset");
  const std::optional<int64_t> num_workers = OptionalInt(workers_arg, "num_workers");

  const Py_ssize_t n = PyObject_Length(results_frames.ptr());
  if (n < 0) throw py::error_already_set();
  // Comes before frame_results is read, so malformed results raise nothing when there are no
  // records.
  if (n == 0) return py::list();
  const std::vector<mivra::FrameAdjustResult> frame_results =
      FrameResultsFromHost(frame_results_arg);
  // Read by position here, where the first pass iterates, so the input must support indexing.
  HostRecords records(RecordsByPosition(results_frames));
  HostContext context = MakeHostContext();
  std::vector<py::object> keep_alive;
  const mivra::BatchFrames batch_frames = BatchFramesFromHost(frames, records.size(), &keep_alive);
  RunReleased([&] {
    mivra::FixKeypoints(records, frame_results, frame_width, frame_height, batch_frames,
                        num_workers, context.core);
  });
  NoteOpenCvCudaProbe();
  return RecordList(records.objects());
}

// Runs the whole post-processing through one core call. The argument checks come first, so a wrong
// kind raises before the stored template is touched.
py::list RunKeypointsPostProcessingOnHost(py::handle results_frames, py::handle frame_width,
                                          py::handle frame_height, py::handle frames,
                                          py::handle template_keypoints, py::handle template_image,
                                          py::handle offset, py::handle num_workers) {
  const int64_t width = host::ArgInt64(frame_width, "frame_width");
  const int64_t height = host::ArgInt64(frame_height, "frame_height");
  host::RequireExactList(frames, "frames", true);
  host::RequireExactList(template_keypoints, "template_keypoints", true);
  const int64_t first_frame = host::ArgInt64(offset, "offset");
  const std::optional<int64_t> workers = OptionalInt(num_workers, "num_workers");

  // Must come before MakeHostContext, which takes its snapshot of the template state; in the other
  // order the run would use the previous template.
  InitializeTemplateVariables(template_keypoints, template_image);
  // There is no early return for an empty input: the template is set all the same and the core is
  // called with no records.
  HostRecords records(RecordsByIteration(results_frames));
  HostContext context = MakeHostContext();
  std::vector<py::object> keep_alive;
  const mivra::BatchFrames batch_frames = BatchFramesFromHost(frames, records.size(), &keep_alive);
  RunReleased([&] {
    mivra::RunKeypointsPostProcessing(records, width, height, batch_frames, first_frame, workers,
                                      context.core);
  });
  NoteOpenCvCudaProbe();
  return RecordList(records.objects());
}

// Only binds the arguments and fills in the defaults; the checks and conversions lie in
// RunKeypointsPostProcessingOnHost.
py::object RunKeypointsPostProcessing(const py::args& args, const py::kwargs& kwargs) {
  auto [results_frames, frame_width, frame_height, frames, template_keypoints, template_image,
        offset, num_workers] = host::BindArgs("run_keypoints_post_processing",
                                              {"results_frames",
                                               "frame_width",
                                               "frame_height",
                                               {"frames", host::None()},
                                               {"template_keypoints", host::None()},
                                               {"template_image", host::None()},
                                               {"offset", py::int_(0)},
                                               {"num_workers", host::None()}},
                                              args, kwargs);
  return RunKeypointsPostProcessingOnHost(results_frames, frame_width, frame_height, frames,
                                          template_keypoints, template_image, offset, num_workers);
}

}  // namespace pymivra

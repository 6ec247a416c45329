// The per-frame tasks as host functions: each takes its one argument tuple, as a pass hands
// it over, and runs the core task's rules on host values.
#include "mivra/postprocess/frame_tasks.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/pairs.h"
#include "pymivra/host/score.h"
#include "pymivra/postprocess/postprocess.h"
#include "pymivra/projection/projection.h"
#include "pymivra/sparse/sparse.h"

namespace pymivra {

namespace {

// The template state and the frame as the evaluation rules test them, read now.
struct ScoringState {
  // Both template values are fetched when the object is created, so the test in can_score and the
  // later scoring see the same objects even if the module's state is replaced in between.
  py::object template_keypoints = host::ModuleAttr("_TEMPLATE_KEYPOINTS");
  py::object template_image = host::ModuleAttr("_TEMPLATE_IMAGE");
  py::object frame;

  // Tests for None alone. A value of the wrong kind passes here and is refused in Score, as a task
  // error.
  bool can_score() const {
    return !frame.is_none() && !template_image.is_none() && !template_keypoints.is_none();
  }
  // evaluate_keypoints_for_frame on a host keypoint list (its errors are task errors).
  mivra::Score Score(py::handle keypoints) const {
    mivra::Score score;
    // The list checks lie inside the wrapper too, so a wrong kind reaches the core as an ordinary
    // task failure and not as a host exception. The template is checked before the frame's
    // keypoints.
    AsTaskError([&] {
      host::RequireExactList(template_keypoints, "template_keypoints");
      host::RequireExactList(keypoints, "frame_keypoints");
      score = host::ScoreFromHost(
          EvaluateKeypointsForFrame(template_keypoints, keypoints, frame, template_image));
    });
    return score;
  }
};

// Entries x != 0 or y != 0 of a host list, compared as the host compares them.
int64_t CountPresent(py::handle keypoints) {
  int64_t n = 0;
  AsTaskError([&] {
    const py::int_ zero(0);
    for (py::handle entry : keypoints) {
      py::object x = entry[py::int_(0)];
      // The second item is read only when x equals 0: (0, 5) counts, (0, 0) does not, and a
      // one-item entry (4,) counts without an error.
      if (host::Compare(x, zero, Py_NE) || host::Compare(entry[py::int_(1)], zero, Py_NE)) ++n;
    }
  });
  return n;
}

}  // namespace

// Runs the adjustment of one frame from a tuple of index, record, width, height, frame and offset.
// The record is wrapped as a set of one, which is why the core is given position 0 whatever the
// frame index is.
py::object ProcessSingleFrameForPrediction(const py::args& args, const py::kwargs& kwargs) {
  auto [task_args] = host::BindArgs("_process_single_frame_for_prediction", {"args"}, args, kwargs);
  const std::vector<py::object> items = host::UnpackExactly(task_args, 6);
  const int64_t frame_index = host::HostInt64(items[0]);
  const int64_t offset = host::HostInt64(items[5]);
  HostRecords records({items[1]});
  // A bad size is kept as text, not raised here: ReadForAdjustment raises it after counting the
  // keypoints. The height is checked only if the width is good, so the width's error comes first.
  records.size_argument_error = FrameSizeArgumentError(items[2], "frame_width");
  if (records.size_argument_error.empty()) {
    records.size_argument_error = FrameSizeArgumentError(items[3], "frame_height");
  }
  HostContext context = MakeHostContext();
  // Holds the host objects behind the frame until the core has returned; it must outlive the call
  // below.
  std::vector<py::object> keep_alive;
  py::list one_frame;
  one_frame.append(items[4]);
  const mivra::BatchFrames frame = BatchFramesFromHost(one_frame, 1, &keep_alive);
  mivra::FrameAdjustResult result;
  try {
    host::WithoutGil release;
    result = mivra::ProcessSingleFrameForPrediction(frame_index, records, 0,
                                                    mivra::FrameAt(frame, 0), offset, context.core);
  } catch (const mivra::PassAbort& abort) {
    RaisePassAbort(abort);
  }
  // Hands back the caller's own index object, not the integer converted from it.
  return py::make_tuple(items[0], host::ScoreToHost(result.score),
                        py::bool_(result.adjusted_success));
}

py::object GenerateSparseKeypointsForFrame(const py::args& args, const py::kwargs& kwargs) {
  auto [task_args] = host::BindArgs("_generate_sparse_keypoints_for_frame", {"args"}, args, kwargs);
  const std::vector<py::object> items = host::UnpackExactly(task_args, 4);
  // Stays null if the generator raises, which is how the return statement tells a produced list
  // from the core's fallback.
  py::object produced;
  mivra::IntKeypoints fallback;
  try {
    // The index is converted before the task starts, so a bad index raises its host error directly
    // and leads to no fallback.
    fallback = mivra::SparseKeypointsTask(host::HostInt64(items[0]), [&] {
      AsTaskError([&] {
        py::dict frame_image;
        frame_image["frame_image"] = items[3];
        produced = GenerateSparseTemplateKeypoints(py::make_tuple(items[1], items[2]), frame_image);
      });
      // A placeholder: on success the host list in `produced` is returned and this empty value is
      // ignored.
      return mivra::IntKeypoints();
    });
  } catch (const mivra::PassAbort& abort) {
    RaisePassAbort(abort);
  }
  return py::make_tuple(items[0], produced ? produced : IntKeypointsToHost(fallback));
}

// Takes index, sparse keypoints, calculated keypoints, frame and an optional earlier score. The
// GIL stays held throughout, since the scorers run host code. Both keypoint objects are returned
// as they came.
py::object EvaluateKeypointsForFrameTask(const py::args& args, const py::kwargs& kwargs) {
  auto [task_args] = host::BindArgs("_evaluate_keypoints_for_frame", {"args"}, args, kwargs);
  const std::vector<py::object> items = host::UnpackExactly(task_args, 5);
  const py::object& sparse = items[1];
  const py::object& calculated = items[2];
  const py::object& pre = items[4];
  // The reuse test lies outside every guard: a score that does not compare raises here.
  std::optional<mivra::Score> pre_calculated;
  if (!pre.is_none()) {
    // An earlier score of 0.8 is passed on as it is, while 0.0, -1 or NaN becomes 0.0 because the
    // comparison is false. None leaves pre_calculated without a value, which the core can tell
    // apart from 0.0.
    pre_calculated = host::Compare(pre, py::float_(0.0), Py_GT) ? host::ScoreFromHost(pre)
                                                                 : mivra::Score::Float(0.0);
  }
  ScoringState state;
  state.frame = items[3];
  mivra::KeypointSetScorer scorer;
  scorer.can_score = state.can_score();
  // The scorers capture local variables by reference, so they must not be kept beyond this call.
  scorer.score_sparse = [&] { return state.Score(sparse); };
  scorer.count_calculated = [&] { return CountPresent(calculated); };
  scorer.score_calculated = [&] { return state.Score(calculated); };
  mivra::FrameEvaluation r;
  try {
    r = mivra::EvaluationTask(host::HostInt64(items[0]), pre_calculated, scorer);
  } catch (const mivra::PassAbort& abort) {
    RaisePassAbort(abort);
  }
  // A reused score goes back as the caller's own object, which keeps its host type.
  return py::make_tuple(items[0], host::ScoreToHost(r.sparse_score),
                        r.reused ? pre : host::ScoreToHost(r.calculated_score), sparse, calculated);
}

// Scores a single keypoint set with the same state and callbacks as the evaluation task.
// score_sparse is not set, as there is no second set here.
py::object CalculateKeypointsScore(const py::args& args, const py::kwargs& kwargs) {
  auto [keypoints_arg, frame] =
      host::BindArgs("_calculate_keypoints_score", {"keypoints", "frame"}, args, kwargs);
  host::RequireExactList(keypoints_arg, "keypoints");
  const py::object keypoints = keypoints_arg;  // named for the scorers below
  ScoringState state;
  state.frame = frame;
  mivra::KeypointSetScorer scorer;
  scorer.can_score = state.can_score();
  scorer.count_calculated = [&] { return CountPresent(keypoints); };
  scorer.score_calculated = [&] { return state.Score(keypoints); };
  try {
    return host::ScoreToHost(mivra::CalculateKeypointsScore(scorer));
  } catch (const mivra::PassAbort& abort) {
    RaisePassAbort(abort);
  }
}

}  // namespace pymivra

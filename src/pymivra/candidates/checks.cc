// check_keypoints_would_cause_invalid_mask, evaluate_keypoints_with_cached_data and
// check_and_evaluate_keypoints: the host arguments as core values, the core without the GIL.
#include <cmath>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "mivra/candidates/cached_score.h"
#include "mivra/candidates/check_and_evaluate.h"
#include "mivra/candidates/precheck.h"
#include "mivra/util/errors.h"
#include "pymivra/candidates/candidates.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/score.h"
#include "pymivra/projection/projection.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

// The base class is initialised before error_, so ExceptionText reads the exception while the
// parameter still holds it, and the move comes afterwards.
HostError::HostError(py::error_already_set error)
    : std::runtime_error(host::ExceptionText(error)), error_(std::move(error)) {}

void ThrowAsCoreError(py::error_already_set& e) {
  // Either branch moves the exception out, so the caller must treat e as spent once this is
  // called.
  if (host::IsExceptionFamily(e)) throw HostError(std::move(e));
  throw HostInterrupt{std::move(e)};
}

// Keeps points in step with the host list: an entry that can't be read still gets a NaN pair, and
// its index goes into unreadable. With three entries of which the second fails, points has size 3,
// points[1] is (NaN, NaN) and unreadable holds one record with index 1. Dropping the placeholder
// would shift every later point away from its index.
HostKeypointList ReadKeypointList(py::handle list) {
  HostKeypointList out;
  // Works from a snapshot that holds its own references, since reading an entry can run host code
  // that changes the list.
  const std::vector<py::object> entries = host::Snapshot(list);
  out.points.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    try {
      // Two levels are needed because a handler can't catch what it throws itself: the inner one
      // turns a C++ failure into a host error, and the outer one then sorts host errors into
      // recordable ones and interrupts.
      try {
        out.points.push_back(host::ReadKeypoint(entries[i]).point);
      } catch (const std::exception&) {
        host::RethrowAsHostError();  // one host form for every way the reading fails
      }
    } catch (py::error_already_set& e) {
      if (!host::IsExceptionFamily(e)) throw;
      out.points.emplace_back(NAN, NAN);
      // The flag records whether the failure was a ValueError, which the text alone would not tell
      // the core.
      out.unreadable.push_back({i, host::ExceptionText(e), e.matches(PyExc_ValueError)});
    }
  }
  return out;
}

mivra::CandidateFrame CandidateFrameFromHost(py::handle frame, py::object* keep_alive) {
  if (frame.is_none()) {
    return mivra::CandidateFrame::Absent("'NoneType' object has no attribute 'shape'");
  }
  // A frame without a readable size does not end the call here. The error text travels inside the
  // returned frame, so code that needs the edges has to test sized() first, as the cached-data
  // score does.
  try {
    return mivra::CandidateFrame::Of(FrameEdgesFromHost(frame, keep_alive));
  } catch (py::error_already_set& e) {
    if (!host::IsExceptionFamily(e)) throw;
    return mivra::CandidateFrame::Unsized(host::ExceptionText(e));
  }
}

namespace {

using host::Param;

// The host side of one check: its converted arguments and the host objects they point into.
struct CheckInputs {
  HostKeypointList keypoints;
  // Owns the pixels that frame refers to. It is declared before frame, so it is destroyed after
  // it, and it must stay alive for as long as the core works on the frame.
  py::object frame_owner;
  mivra::CandidateFrame frame;
  HostTemplateSnapshot snapshot;
};

// Needs the GIL throughout, as each step touches host state. Keypoints are read before the frame,
// so an interrupt raised by an entry leaves before the frame is looked at.
CheckInputs ReadCheckInputs(py::handle frame_keypoints, py::handle frame) {
  CheckInputs in;
  in.keypoints = ReadKeypointList(frame_keypoints);
  in.frame = CandidateFrameFromHost(frame, &in.frame_owner);
  in.snapshot = TakeTemplateSnapshot();
  return in;
}

}  // namespace

// Converts everything under the GIL, runs the core without it, then builds the host result with
// the GIL held again. The result is a pair by default and a triple when warped data was asked for.
py::object CheckKeypointsWouldCauseInvalidMask(py::args args, py::kwargs kwargs) {
  auto [original_frame_number, frame_keypoints, frame, warped_arg] = host::BindArgs(
      "check_keypoints_would_cause_invalid_mask",
      {"original_frame_number", "frame_keypoints", Param("frame", host::None()),
       Param("return_warped_data", py::bool_(false))},
      args, kwargs);
  const int64_t frame_number = host::ArgInt64(original_frame_number, "original_frame_number");
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  // Evaluated before the GIL is given up, because a truth test may call into the host object.
  const bool return_warped_data = host::Truthy(warped_arg);
  CheckInputs in = ReadCheckInputs(frame_keypoints, frame);
  mivra::InvalidMaskCheck result;
  {
    // Only core values are used inside this block. The host references in `in` are declared
    // outside it, so they are released after the GIL is back.
    host::WithoutGil release;
    const std::shared_ptr<const mivra::TemplateImage> template_image =
        mivra::SharedTemplateImage(in.snapshot.state.image);
    const mivra::FrameContext context{frame_number, in.frame, in.snapshot.state,
                                      *template_image};
    // The warped images are requested from the core just when the caller wants them, and
    // unreadable entries go along so the core can tell a NaN placeholder from a real coordinate.
    result = mivra::CheckKeypointsWouldCauseInvalidMask(
        context, in.keypoints.points,
        return_warped_data ? mivra::WarpKeep::kColour : mivra::WarpKeep::kNothing,
        in.keypoints.unreadable);
  }
  if (!return_warped_data) return py::make_tuple(result.would_cause_error, result.error_msg);
  py::object warped = py::none();
  // The third element stays None when the check produced no warped data, so callers must test it
  // before unpacking.
  if (result.warped_data) {
    const mivra::WarpedData& d = *result.warped_data;
    warped = py::make_tuple(host::MatToHost(d.warped_template), host::MatToHost(d.mask_ground),
                            host::MatToHost(d.mask_lines_expected));
  }
  return py::make_tuple(result.would_cause_error, result.error_msg, warped);
}

// Returns a plain float in every case that reaches the scoring: inputs that can't be used are
// printed as an error and score 0.0 instead of raising.
py::object EvaluateKeypointsWithCachedData(py::args args, py::kwargs kwargs) {
  auto [frame_arg, mask_ground, mask_lines_expected, frame_keypoints] = host::BindArgs(
      "evaluate_keypoints_with_cached_data",
      {"frame", "mask_ground", "mask_lines_expected", "frame_keypoints"}, args, kwargs);
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  const HostKeypointList keypoints = ReadKeypointList(frame_keypoints);
  py::object frame_owner;
  const mivra::CandidateFrame frame = CandidateFrameFromHost(frame_arg, &frame_owner);
  host::HostMat ground, expected;
  std::string error;
  // The && stops at the first failure, so with two bad masks the error kept is that of
  // mask_ground.
  const bool masks_ok =
      host::TryMatFromHost(mask_ground, "bitwise_and", "mask", &ground, &error) &&
      host::TryMatFromHost(mask_lines_expected, "bitwise_and", "src1", &expected, &error);
  if (!frame.sized() || !masks_ok) {
    // The score's first step, the line detection, reads the frame before the masks and
    // before its size: a frame it refuses fails there, with OpenCV's own text.
    host::HostMat image;
    std::string frame_error;
    if (!host::TryMatFromHost(frame_arg, "cvtColor", "src", &image, &frame_error)) {
      error = frame_error;
    } else {
      // Runs the edge detection just for the error it may raise. If it passes, a sized frame
      // leaves the mask's error in place, while an unsized one replaces it with the size error,
      // even if a mask was bad too.
      try {
        if (frame.sized()) {
          frame.edges->Edges();
        } else {
          mivra::FrameEdges::FromFrame(image.mat).Edges();
          error = frame.size_error;
        }
      } catch (const std::exception& e) {
        error = mivra::ExceptionText(e);
      }
    }
    host::Print("Error in cached keypoint evaluation: " + error);
    return py::float_(0.0);
  }
  double score;
  {
    // frame_owner and the two HostMat objects live outside this block, so the pixels stay valid
    // while other host threads run.
    host::WithoutGil release;
    score = mivra::EvaluateKeypointsWithCachedData(frame, ground.mat, expected.mat,
                                                   keypoints.points, keypoints.unreadable);
  }
  return py::float_(score);
}

// Same sequence as the pre-check above, but the core also scores the keypoints and no warped
// images are handed back.
py::object CheckAndEvaluateKeypoints(py::args args, py::kwargs kwargs) {
  auto [original_frame_number, frame_keypoints, frame] = host::BindArgs(
      "check_and_evaluate_keypoints", {"original_frame_number", "frame_keypoints", "frame"}, args,
      kwargs);
  const int64_t frame_number = host::ArgInt64(original_frame_number, "original_frame_number");
  host::RequireExactList(frame_keypoints, "frame_keypoints");
  CheckInputs in = ReadCheckInputs(frame_keypoints, frame);
  mivra::CandidateCheck result;
  {
    host::WithoutGil release;
    const std::shared_ptr<const mivra::TemplateImage> template_image =
        mivra::SharedTemplateImage(in.snapshot.state.image);
    const mivra::FrameContext context{frame_number, in.frame, in.snapshot.state,
                                      *template_image};
    result = mivra::CheckAndEvaluateKeypoints(context, in.keypoints.points,
                                              in.keypoints.unreadable);
  }
  // ScoreToHost creates a host object, so the tuple is built after the block above has taken the
  // GIL again.
  return py::make_tuple(result.is_valid, host::ScoreToHost(result.score), result.error_msg);
}

}  // namespace pymivra

// evaluate_keypoints_candidates_parallel: the candidate lists read once under the GIL, the
// whole search without it (workers take it only to print), the winner's own host objects back.
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "mivra/candidates/candidate_search.h"
#include "mivra/util/pooled_thread.h"
#include "pymivra/accelerated/accelerated.h"
#include "pymivra/candidates/candidates.h"
#include "pymivra/host/args.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/score.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

using host::Param;

py::object EvaluateKeypointsCandidatesParallel(py::args args, py::kwargs kwargs) {
  auto [original_frame_number, candidate_kps_list, candidate_metadata, frame_arg, num_workers_arg] =
      host::BindArgs("evaluate_keypoints_candidates_parallel",
                     {"original_frame_number", "candidate_kps_list", "candidate_metadata", "frame",
                      Param("num_workers", host::None())},
                     args, kwargs);
  const int64_t frame_number = host::ArgInt64(original_frame_number, "original_frame_number");
  host::RequireExactList(candidate_kps_list, "candidate_kps_list");
  host::RequireExactList(candidate_metadata, "candidate_metadata");
  std::optional<int64_t> num_workers;
  if (!num_workers_arg.is_none()) num_workers = host::ArgInt64(num_workers_arg, "num_workers");

  // The lists as they are now: the winner handed back is the caller's own object.
  const std::vector<py::object> candidates = host::Snapshot(candidate_kps_list);
  const std::vector<py::object> metadata = host::Snapshot(candidate_metadata);
  std::vector<mivra::Keypoints> sets;
  mivra::CandidateSearchOptions options;
  options.num_choosable = metadata.size();
  options.num_workers = num_workers;
  bool any_unreadable = false, any_refused = false;
  for (py::handle candidate : candidates) {
    HostKeypointList read;
    const bool refused = !PyList_CheckExact(candidate.ptr());
    if (!refused) {
      read = ReadKeypointList(candidate);
    } else {
      // The check takes only a list: it refuses such a candidate before any work.
      read.unreadable.push_back({0,
                                 "Argument 'frame_keypoints' has incorrect type (expected list, "
                                 "got " + host::TypeName(candidate) + ")",
                                 false});
    }
    any_unreadable = any_unreadable || !read.unreadable.empty();
    any_refused = any_refused || refused;
    sets.push_back(std::move(read.points));
    options.unreadable.push_back(std::move(read.unreadable));
    options.refused.push_back(refused);
  }
  if (!any_unreadable) options.unreadable.clear();
  if (!any_refused) options.refused.clear();

  py::object frame_owner;
  const mivra::CandidateFrame frame = CandidateFrameFromHost(frame_arg, &frame_owner);
  const HostTemplateSnapshot snapshot = TakeTemplateSnapshot();
  mivra::CandidateSearchResult best;
  {
    host::WithoutGil release;
    mivra::CallerSeat seat;  // the loops and the semaphore wait inside share the cores with it
    const std::shared_ptr<const mivra::TemplateImage> template_image =
        mivra::SharedTemplateImage(snapshot.state.image);
    const mivra::FrameContext context{frame_number, frame, snapshot.state, *template_image};
    best = mivra::SearchBestCandidate(context, sets, options);
  }
  NoteOpenCvCudaProbe();
  if (!best.success || !best.winner) return py::make_tuple(false, -1.0, py::none(), py::none());
  const size_t i = *best.winner;
  return py::make_tuple(true, host::ScoreToHost(best.score), candidates[i], metadata[i]);
}

void InstallHostErrorTranslator() {
  // A host error that crossed core work comes back as itself, whichever binding it leaves.
  py::register_exception_translator([](std::exception_ptr p) {
    auto restore = [](const py::error_already_set& e) {
      PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                    e.trace().inc_ref().ptr());
    };
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HostError& e) {
      restore(e.error());
    } catch (const HostInterrupt& e) {
      restore(e.error);
    }
  });
}

}  // namespace pymivra

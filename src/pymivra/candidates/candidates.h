// Host-side pieces of the candidate bindings: host arguments as core values, and the process
// semaphore as a host object.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "mivra/candidates/candidate_search.h"
#include "mivra/candidates/unreadable_entries.h"
#include "mivra/projection/frame_context.h"

namespace pymivra {

namespace py = pybind11;

// A host error raised inside core work (a host context manager's __enter__ or __exit__),
// carried through the core as a C++ exception: what() is the host exception's text, so the
// core prints what the host would. HostInterrupt carries the host's interrupt and exit
// requests; it is no std::exception, so no handler of the core catches it on the way.
class HostError : public std::runtime_error {
 public:
  explicit HostError(py::error_already_set error);
  const py::error_already_set& error() const { return error_; }

 private:
  py::error_already_set error_;
};
struct HostInterrupt {
  py::error_already_set error;
};

// Inside a catch block for py::error_already_set: throws it again as HostError (the host's
// Exception family) or HostInterrupt (everything else).
[[noreturn]] void ThrowAsCoreError(py::error_already_set& e);

// A keypoint list of the host read for the checks: every entry an (x, y) pair of numbers,
// an entry that is not kept as unreadable with its error (interrupts propagate).
struct HostKeypointList {
  mivra::Keypoints points;
  mivra::UnreadableEntries unreadable;
};
HostKeypointList ReadKeypointList(py::handle list);

// A host frame for the checks: None is absent, an object without an image shape is
// present without a size. `keep_alive` receives the host object owning the pixels.
mivra::CandidateFrame CandidateFrameFromHost(py::handle frame, py::object* keep_alive);

// _get_gpu_batch_semaphore(): the module's _gpu_batch_eval_semaphore, made (once) on first
// use as a host object on the process semaphore. Needs the GIL.
py::object GetBatchSemaphore();

// The search's gate for what _get_gpu_batch_semaphore() returns now: the native semaphore
// directly, any other object as a with-statement uses it. Takes the GIL itself.
std::shared_ptr<mivra::BatchGate> HostBatchGate();

// _get_gpu_batch_semaphore() bound as f(*args, **kwargs).
py::object GetBatchSemaphoreArgs(py::args args, py::kwargs kwargs);

// Makes the host semaphore object (its type stays off the module) and sets the core's gate
// source and the fallback's traceback printer.
void InstallBatchSemaphore(py::module_& m);

// Host errors carried through core work (HostError, HostInterrupt) leave every binding as
// themselves.
void InstallHostErrorTranslator();

// The module functions, bound as f(*args, **kwargs): checks.cc and search.cc.
py::object CheckKeypointsWouldCauseInvalidMask(py::args args, py::kwargs kwargs);
py::object EvaluateKeypointsWithCachedData(py::args args, py::kwargs kwargs);
py::object CheckAndEvaluateKeypoints(py::args args, py::kwargs kwargs);
py::object EvaluateKeypointsCandidatesParallel(py::args args, py::kwargs kwargs);

}  // namespace pymivra

// The host class Mivra: its state lives in the instance dictionary (an attribute whose load
// failed is absent), its methods are bound as f(self, *args, **kwargs) with host::BindArgs.
// The batch entry calls the passes below directly. The team methods are in team/team.h.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/util/thread_owned_lock.h"

namespace pymivra {

namespace py = pybind11;

// The C++ side of a Mivra object holds only the lock of its calls: every attribute is in its
// __dict__.
//
// In a child forked while another thread of the parent was inside a call on the object, the
// lock is free (thread_owned_lock.h) and what that call was doing stays as it was at the fork:
// its attributes are host objects, each assignment made whole under the GIL (a call that had
// replaced some and not yet others leaves the ones it reached); the team classifier's fit
// starts over with every batch, so a fit cut short is never read; the module's pools and pass
// memory start fresh in a child.
struct MivraObject {
  // One call at a time: the object's models and its team classifier's fit are its own state.
  mivra::ThreadOwnedLock calls;
};
using MivraClass = py::class_<MivraObject>;

// Holds the calls lock of the method's object (args[0], or the keyword `self`) for its life.
// Re-entrant for the thread that holds it (a method, or a host subclass's override, calling
// another method of the same object). Calls are served in the order they came. A waiting
// thread keeps its place, holds no GIL and answers Ctrl-C (the error of the host's signal
// handler propagates) and the stop of the call it works for. A thread whose wait could never
// end (thread_owned_lock.h: a worker of the holding call's pools running host code, or one
// that would close a cycle between objects) gets RuntimeError at once. An object whose
// __init__ never ran, or a `self` that is no Mivra, has nothing to hold.
class ObjectCall {
 public:
  ObjectCall(const py::args& args, const py::kwargs& kwargs);
  ~ObjectCall();
  ObjectCall(const ObjectCall&) = delete;
  ObjectCall& operator=(const ObjectCall&) = delete;

 private:
  MivraObject* object_ = nullptr;
};

// A method bound as f(*args, **kwargs) that runs under its object's calls lock.
template <auto Method>
auto OneCallAtATime(py::args args, py::kwargs kwargs) {
  ObjectCall call(args, kwargs);
  return Method(std::move(args), std::move(kwargs));
}

// Construction (all five guarded loads and the outer guard).
void Construct(py::handle self, py::handle path_hf_repo);

// The object detector over a batch, in chunks of 16: one result per frame, in order.
// `decoded_images` must be exactly a host list.
py::list DetectObjectsBatch(py::handle self, py::handle decoded_images);

// The methods, bound as f(*args, **kwargs) (register_miner.cc).
void MivraInit(py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs);
py::object MivraRepr(py::args args, py::kwargs kwargs);
py::dict PredictObjects(py::args args, py::kwargs kwargs);
py::list DetectObjectsBatchMethod(py::args args, py::kwargs kwargs);
py::dict DetectKeypointsBatch(py::args args, py::kwargs kwargs);
py::dict PredictKeypoints(py::args args, py::kwargs kwargs);
py::object PredictBatchMethod(py::args args, py::kwargs kwargs);

}  // namespace pymivra

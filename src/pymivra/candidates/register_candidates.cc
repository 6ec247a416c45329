// The candidate search on the module: the InvalidMask pre-check, the cached-data score,
// check-and-evaluate, the batch semaphore and the candidate search.
#include <pybind11/pybind11.h>

#include "pymivra/candidates/candidates.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterCandidates(py::module_& m) {
  m.def("check_keypoints_would_cause_invalid_mask", &CheckKeypointsWouldCauseInvalidMask);
  m.def("evaluate_keypoints_with_cached_data", &EvaluateKeypointsWithCachedData);
  m.def("check_and_evaluate_keypoints", &CheckAndEvaluateKeypoints);
  // The batch semaphore is made on first use.
  m.attr("_gpu_batch_eval_semaphore") = py::none();
  InstallBatchSemaphore(m);
  m.def("_get_gpu_batch_semaphore", &GetBatchSemaphoreArgs);
  m.def("evaluate_keypoints_candidates_parallel", &EvaluateKeypointsCandidatesParallel);
  InstallHostErrorTranslator();
}

}  // namespace pymivra

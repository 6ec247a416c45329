// Subsystem 5 on the module: the InvalidMask pre-check, the cached-data score,
// check-and-evaluate, the batch semaphore and the candidate search.
#include <pybind11/pybind11.h>

#include "pymivra/candidates/candidates.h"
#include "pymivra/registry.h"

namespace pymivra {

void RegisterCandidates(py::module_& m) {
  RegisterChecks(m);
  // The batch semaphore is made on first use.
  m.attr("_gpu_batch_eval_semaphore") = py::none();
  RegisterBatchSemaphore(m);
  RegisterSearch(m);
}

}  // namespace pymivra

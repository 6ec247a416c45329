#include <pybind11/pybind11.h>

#include "pymivra/registry.h"

namespace pymivra {

void RegisterCandidates(py::module_& m) {
  // The batch semaphore is made on first use.
  m.attr("_gpu_batch_eval_semaphore") = py::none();
}

}  // namespace pymivra

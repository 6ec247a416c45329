#include <pybind11/pybind11.h>

#include "pymivra/registry.h"

namespace pymivra {

void RegisterAccelerated(py::module_& m) {
  // The GPU caches start empty and are filled on first use.
  for (const char* slot : {"_template_gpumat_cache", "_template_cache_key", "_cuda_available_cache",
                           "_cuda_module_cache", "_frame_gpumat_reusable", "_frame_gpumat_size"}) {
    m.attr(slot) = py::none();
  }
}

}  // namespace pymivra

// Sparse template keypoints on the module.
#include <pybind11/pybind11.h>

#include "pymivra/registry.h"
#include "pymivra/sparse/sparse.h"

namespace pymivra {

void RegisterSparse(py::module_& m) {
  m.def("_generate_sparse_template_keypoints", &GenerateSparseTemplateKeypoints);
  m.def("_generate_basic_sparse_template_keypoints", &GenerateBasicSparseTemplateKeypoints);
}

}  // namespace pymivra

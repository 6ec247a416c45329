/*
 * Answers device questions through libtorch's CUDA query, asked afresh on each call with nothing
 * cached here.
 */
#include "mivra/accelerated/device.h"

#include <torch/cuda.h>

namespace mivra {

bool TensorCudaAvailable() { return torch::cuda::is_available(); }

std::string ResolveTensorDevice(const std::string& device) {
  if (device == "cuda" && !TensorCudaAvailable()) return "cpu";
  return device;
}

}  // namespace mivra

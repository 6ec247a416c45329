// The tensor device of the accelerated scorers, without a libtorch header: callers that only
// need to name a device (the candidate search) include this and stay free of libtorch.
#pragma once

#include <string>

namespace mivra {

// Whether libtorch reports a usable CUDA device.
bool TensorCudaAvailable();

// The device a tensor scorer uses for `device`: exactly "cuda" becomes "cpu" when no CUDA
// device is present; every other text is returned unchanged (libtorch judges it later).
std::string ResolveTensorDevice(const std::string& device);

}  // namespace mivra

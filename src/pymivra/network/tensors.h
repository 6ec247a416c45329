// Shared by the two translation units of the network binding that include torch's Python
// headers (tensor conversion to and from the host).
#pragma once

#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/network/hrnet.h"
#include "pymivra/network/network.h"

namespace pymivra {

// The host tensor of an argument; TypeError naming the parameter otherwise.
torch::Tensor TensorArg(py::handle obj, const char* param);

// The core network behind a host object made by this module's HighResolutionNet class (or
// a subclass), with the training modes of the host's layers copied to it, ready for a pass;
// null for any other object and for a network built from host-made layers.
std::shared_ptr<mivra::HighResolutionNet> NetOf(py::handle model);

// Replaces position 4 of the head's inner sequence, on the host and in the core alike.
void SetHostHeadActivation(py::handle net, mivra::HeadActivation activation);

// The host class HighResolutionNet (valid after start-up).
py::object HostNetClass();

}  // namespace pymivra

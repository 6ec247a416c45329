// State dictionaries of libtorch modules in PyTorch's own order and naming: each module's
// parameters, then its buffers, then its children in registration order, names joined by
// dots. Loading matches names exactly, as the weight file's format requires.
#pragma once

#include <torch/nn/module.h>

#include <string>
#include <utility>
#include <vector>

namespace mivra {

using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

// Every parameter and buffer of `module` under its dotted path, in PyTorch's order. The
// tensors are the module's own (detached views share their storage).
NamedTensors StateDict(const torch::nn::Module& module);

struct LoadResult {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
};

// Copies `state` into the module's tensors by name (gradients off). Strict: any missing or
// unexpected key fails the load. A shape mismatch always fails it. Failures throw
// RuntimeError "Error(s) in loading state_dict for <class_name>:\n\t..." naming the missing
// keys, the unexpected keys and the mismatched shapes; nothing is copied then.
LoadResult LoadStateDict(torch::nn::Module& module, const NamedTensors& state, bool strict,
                         const std::string& class_name);
// The same into `own`, a module's tensors under their names in state-dict order (the host's
// module tree, whose tensors the core shares).
LoadResult LoadStateDict(const NamedTensors& own, const NamedTensors& state, bool strict,
                         const std::string& class_name);

// Keeps the entries of `state` whose names the module has, merges them over the module's
// own state and loads the result (the pretrained merge of the factory).
void MergeStateDict(const NamedTensors& own, const NamedTensors& state,
                    const std::string& class_name);

}  // namespace mivra

/*
 * Flattens a module tree into a list of dotted names and tensors, and copies another such list
 * into it by name. The listed tensors are handles to the module's own storage, so writing through
 * the list changes the module itself. Loading compares every name and shape before it copies
 * anything, and a merge is a strict load of a list completed with the module's own entries.
 */
#include "mivra/network/state_dict.h"

#include <torch/utils.h>

#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "mivra/util/errors.h"

namespace mivra {

namespace {

void Collect(const torch::nn::Module& module, const std::string& prefix, NamedTensors& out) {
  for (const auto& item : module.named_parameters(/*recurse=*/false)) {
    out.emplace_back(prefix + item.key(), item.value());
  }
  // The order of these three loops fixes the order of the list, and with it the order of keys in
  // error messages.
  for (const auto& item : module.named_buffers(/*recurse=*/false)) {
    out.emplace_back(prefix + item.key(), item.value());
  }
  for (const auto& child : module.named_children()) {
    Collect(*child.value(), prefix + child.key() + ".", out);
  }
}

// Sizes 4 and 3 give torch.Size([4, 3]); a tensor without dimensions gives torch.Size([]).
std::string ShapeText(const torch::Tensor& t) {
  std::ostringstream s;
  s << "torch.Size([";
  for (int64_t d = 0; d < t.dim(); ++d) s << (d ? ", " : "") << t.size(d);
  s << "])";
  return s.str();
}

std::string QuotedList(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out;
}

}  // namespace

NamedTensors StateDict(const torch::nn::Module& module) {
  NamedTensors out;
  Collect(module, "", out);
  return out;
}

LoadResult LoadStateDict(torch::nn::Module& module, const NamedTensors& state, bool strict,
                         const std::string& class_name) {
  return LoadStateDict(StateDict(module), state, strict, class_name);
}

LoadResult LoadStateDict(const NamedTensors& own, const NamedTensors& state, bool strict,
                         const std::string& class_name) {
  std::unordered_map<std::string, const torch::Tensor*> given;
  // The map points into `state`, which must stay unchanged during the call; of duplicate names the
  // last one wins.
  for (const auto& [name, tensor] : state) given[name] = &tensor;
  std::unordered_set<std::string> own_names;
  LoadResult result;
  std::vector<std::string> errors;
  for (const auto& [name, tensor] : own) {
    own_names.insert(name);
    auto it = given.find(name);
    if (it == given.end()) {
      result.missing_keys.push_back(name);
    } else if (it->second->sizes() != tensor.sizes()) {
      errors.push_back("size mismatch for " + name + ": copying a param with shape " +
                       ShapeText(*it->second) +
                       " from checkpoint, the shape in current model is " + ShapeText(tensor) +
                       ".");
    }
  }
  for (const auto& [name, tensor] : state) {
    if (!own_names.count(name)) result.unexpected_keys.push_back(name);
  }
  if (strict) {
    if (!result.unexpected_keys.empty()) {
      errors.insert(errors.begin(), "Unexpected key(s) in state_dict: " +
                                        QuotedList(result.unexpected_keys) + ". ");
    }
    if (!result.missing_keys.empty()) {
      // Inserted at the front after the unexpected keys, so missing keys come first and shape
      // errors last.
      errors.insert(errors.begin(),
                    "Missing key(s) in state_dict: " + QuotedList(result.missing_keys) + ". ");
    }
  }
  if (!errors.empty()) {
    std::string message = "Error(s) in loading state_dict for " + class_name + ":";
    for (const auto& e : errors) message += "\n\t" + e;
    throw RuntimeError(message);
  }
  // Autograd refuses an in-place copy into a leaf parameter that requires gradients.
  torch::NoGradGuard no_grad;
  for (const auto& [name, tensor] : own) {
    auto it = given.find(name);
    if (it != given.end()) const_cast<torch::Tensor&>(tensor).copy_(*it->second);
  }
  return result;
}

void MergeStateDict(const NamedTensors& own, const NamedTensors& state,
                    const std::string& class_name) {
  NamedTensors merged = own;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < merged.size(); ++i) index[merged[i].first] = i;
  for (const auto& [name, tensor] : state) {
    auto it = index.find(name);
    if (it != index.end()) merged[it->second].second = tensor;
  }
  // The merged list has exactly the names of `own`, so strict loading can fail only on a shape.
  LoadStateDict(own, merged, /*strict=*/true, class_name);
}

}  // namespace mivra

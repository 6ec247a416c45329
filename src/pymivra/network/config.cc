// The host configuration mapping -> the checked NetConfig of the core.
#include <string>

#include "pymivra/host/args.h"
#include "pymivra/network/network.h"

namespace pymivra {

namespace {

using mivra::BlockKind;
using mivra::StageConfig;

// Subscripts through Python's own protocol, so whatever the mapping raises for an absent key, such
// as a dict's KeyError, reaches the caller unchanged. PyObject_GetItem returns a new reference,
// which the steal hands to the py::object without another increment.
py::object Item(py::handle mapping, const char* key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// A channel count: a real number (the builder multiplies it and truncates it later).
double Channels(py::handle value, const std::string& where) {
  // Subclasses pass too: True counts as an int and np.float64 as a float, while np.int64 is
  // neither and is refused.
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) {
    throw py::type_error("network configuration: " + where + " NUM_CHANNELS entries must be "
                         "numbers, not '" + host::TypeName(value) + "'");
  }
  return host::HostFloat(value);
}

BlockKind Block(py::handle name) {
  if (py::isinstance<py::str>(name)) {
    const std::string text = name.cast<std::string>();
    if (text == "BASIC") return BlockKind::kBasic;
    if (text == "BOTTLENECK") return BlockKind::kBottleneck;
  }
  // The KeyError carries the name object itself, as a failed dict lookup would. A name that is not
  // a string, None for instance, ends here as well.
  PyErr_SetObject(PyExc_KeyError, name.ptr());
  throw py::error_already_set();
}

}  // namespace

// Takes only int and its subclasses: 2.0 is refused rather than truncated, and an object that
// merely offers __index__ is refused too.
int64_t RangeInt(py::handle value) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error("'" + host::TypeName(value) +
                         "' object cannot be interpreted as an integer");
  }
  return host::HostInt64(value);
}

mivra::NetConfig ReadNetConfig(py::handle config) {
  mivra::NetConfig out;
  py::object extra = Item(Item(config, "MODEL"), "EXTRA");
  const char* names[3] = {"STAGE2", "STAGE3", "STAGE4"};
  for (int s = 0; s < 3; ++s) {
    StageConfig& stage = out.stages[s];
    py::object cfg = Item(extra, names[s]);
    // The constructor reads the channels and the block first, the stage builder the rest.
    py::object channels = Item(cfg, "NUM_CHANNELS");
    stage.block = Block(Item(cfg, "BLOCK"));
    std::vector<double> channel_values;
    {
      // Reads by length and integer index, so the value must be a sequence; a plain iterator fails
      // at len.
      const py::ssize_t n = py::len(channels);
      for (py::ssize_t i = 0; i < n; ++i) {
        channel_values.push_back(Channels(channels[py::int_(i)], names[s]));
      }
    }
    stage.num_modules = RangeInt(Item(cfg, "NUM_MODULES"));
    py::object num_branches = Item(cfg, "NUM_BRANCHES");
    py::object num_blocks = Item(cfg, "NUM_BLOCKS");
    // The result of this repeated lookup is dropped, but a mapping with its own __getitem__ still
    // sees it.
    Item(cfg, "NUM_CHANNELS");
    Item(cfg, "BLOCK");
    // A configuration without this key still fails.
    Item(cfg, "FUSE_METHOD");  // read and never used: the fusion is always a sum
    stage.num_channels = channel_values;
    stage.num_branches = RangeInt(num_branches);
    // With zero modules the branch check is skipped, but the block counts are still read and
    // CheckStageBounds still runs.
    if (stage.num_modules > 0) {
      mivra::CheckBranches(stage.num_branches, py::len(num_blocks),
                                    channel_values.size(), channel_values.size());
    }
    const py::ssize_t n_blocks = py::len(num_blocks);
    for (py::ssize_t i = 0; i < n_blocks; ++i) {
      stage.num_blocks.push_back(RangeInt(num_blocks[py::int_(i)]));
    }
    mivra::CheckStageBounds(stage, names[s]);
  }
  out.num_joints = host::HostInt64(Item(Item(config, "MODEL"), "NUM_JOINTS"));
  out.final_conv_kernel = host::HostInt64(Item(extra, "FINAL_CONV_KERNEL"));
  mivra::CheckNetBounds(out);
  return out;
}

}  // namespace pymivra

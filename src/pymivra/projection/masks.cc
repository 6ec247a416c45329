// The mask bindings: the three mask rules and both template mask extractions.
#include <pybind11/pybind11.h>

#include "mivra/projection/masks.h"
#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/host/objects.h"
#include "pymivra/projection/projection.h"

namespace pymivra {

using host::Compare;
using host::Param;

namespace {

// The sums of the mask rules, with the host array's own arithmetic (any dtype).
py::object MaskSum(py::handle mask) { return mask.attr("sum")(); }

// The order (ground, lines) is the one callers unpack, so it must not change.
py::object MasksToHost(const mivra::TemplateMasks& masks) {
  return py::make_tuple(host::MatToHost(masks.ground), host::MatToHost(masks.lines));
}

// Both mask extractions: the same conversion and result, with or without the rules.
template <mivra::TemplateMasks (*Extract)(const cv::Mat&)>
py::object ExtractMasks(const char* name, const py::args& args, const py::kwargs& kwargs) {
  auto [image_arg] = host::BindArgs(name, {"image"}, args, kwargs);
  // The converted image is declared outside the release scope: it outlives the extraction, and its
  // host reference is dropped with the GIL held.
  host::HostMat image = host::MatFromHost(image_arg, "cvtColor", "src");
  mivra::TemplateMasks masks;
  {
    host::WithoutGil release;
    masks = Extract(image.mat);
  }
  return MasksToHost(masks);
}

}  // namespace

py::object HasAWideLine(py::args args, py::kwargs kwargs) {
  auto [mask_arg, ratio_arg] = host::BindArgs(
      "has_a_wide_line", {"mask", Param("max_aspect_ratio", py::float_(1.0))}, args, kwargs);
  const double max_aspect_ratio = host::ArgFloat(ratio_arg, "max_aspect_ratio");
  host::HostMat mask = host::MatFromHost(mask_arg, "findContours", "image");
  bool wide;
  {
    host::WithoutGil release;
    // If this throws, the exception leaves the function before the unset flag is read.
    wide = mivra::HasAWideLine(mask.mat, max_aspect_ratio);
  }
  return py::bool_(wide);
}

py::object ValidateMaskLines(py::args args, py::kwargs kwargs) {
  auto [mask_arg] = host::BindArgs("validate_mask_lines", {"mask"}, args, kwargs);
  // The sum is taken on the host object before any conversion to a Mat, so the empty and full
  // rules are decided before an error about the array's type can come up.
  py::object sum = MaskSum(mask_arg);
  if (Compare(sum, py::int_(0), Py_EQ)) mivra::RejectNoLines();
  // Full means a sum equal to the element count, which presumes 0/1 values: a 4 x 4 mask of ones
  // sums to 16, its size.
  if (Compare(sum, mask_arg.attr("size"), Py_EQ)) mivra::RejectFullLines();
  host::HostMat mask = host::MatFromHost(mask_arg, "findContours", "image");
  bool wide;
  {
    host::WithoutGil release;
    wide = mivra::HasAWideLine(mask.mat);
  }
  if (wide) mivra::RejectWideLine();
  return py::none();
}

py::object ValidateMaskGround(py::args args, py::kwargs kwargs) {
  auto [mask_arg] = host::BindArgs("validate_mask_ground", {"mask"}, args, kwargs);
  host::HostMat mask = host::MatFromHost(mask_arg, "connectedComponents", "image");
  int num_labels;
  {
    host::WithoutGil release;
    num_labels = mivra::CountLabels(mask.mat);
  }
  // The background counts as a label, hence the minus one: 3 labels are 2 regions and are
  // rejected, 2 labels are 1 region and pass. A mask with no region at all passes this test too.
  if (num_labels - 1 > 1) mivra::RejectGroundRegions(num_labels - 1);
  // Python's true division keeps the host's number types and gives a new reference, or null with a
  // Python error set, which the next line turns into a C++ exception.
  PyObject* share = PyNumber_TrueDivide(MaskSum(mask_arg).ptr(), mask_arg.attr("size").ptr());
  if (share == nullptr) throw py::error_already_set();
  // Stealing takes over the reference from the division, so it is released exactly once.
  py::object area_covered = py::reinterpret_steal<py::object>(share);
  // The limit itself is rejected: 90 ones in a 10 x 10 mask give 0.9 and fail, 89 give 0.89 and
  // pass.
  if (Compare(area_covered, py::float_(0.9), Py_GE)) {
    mivra::RejectGroundShare(host::CoordinateAsDouble(area_covered));
  }
  return py::none();
}

py::object ExtractMasksForGroundAndLines(py::args args, py::kwargs kwargs) {
  return ExtractMasks<mivra::ExtractMasksForGroundAndLines>("extract_masks_for_ground_and_lines",
                                                            args, kwargs);
}

py::object ExtractMasksNoValidation(py::args args, py::kwargs kwargs) {
  return ExtractMasks<mivra::ExtractMasksNoValidation>(
      "extract_masks_for_ground_and_lines_no_validation", args, kwargs);
}

}  // namespace pymivra

// The projection bindings (bound in register_projection.cc) and the host-side pieces other
// bindings reuse.
#pragma once

#include <pybind11/pybind11.h>

#include "mivra/projection/lines.h"
#include "mivra/projection/score.h"
#include "pymivra/host/arrays.h"

namespace pymivra {

namespace py = pybind11;

// The module's `blacklists`, read now (it is read at every score call). A group member that
// is not an int raises TypeError "list indices must be integers or slices, not <type>".
mivra::BlacklistGroups ReadBlacklists();

// The frame side of a score from a host frame: its (height, width) from frame.shape[:2]
// (the host's errors: a frame without shape, a shape of fewer than two values) and lazily
// computed edges. A frame the line detection cannot take is not refused here: its error
// comes when the edges are first needed, as cv2 would raise it there. `keep_alive` receives
// the host object owning the pixels.
mivra::FrameEdges FrameEdgesFromHost(py::handle frame, py::object* keep_alive);

// The host's evaluate_keypoints_for_frame on already bound arguments (the two lists already
// type-tested): prints its line and returns the host score (int 0 or a float).
py::object EvaluateKeypointsForFrame(py::handle template_keypoints, py::handle frame_keypoints,
                                     py::handle frame, py::handle floor_markings_template);

// The module functions, bound as f(*args, **kwargs).
// homography.cc
py::object IsBowtie(py::args args, py::kwargs kwargs);
py::object ValidateProjectedCorners(py::args args, py::kwargs kwargs);
py::object ProjectImageUsingKeypoints(py::args args, py::kwargs kwargs);
// masks.cc
py::object HasAWideLine(py::args args, py::kwargs kwargs);
py::object ValidateMaskLines(py::args args, py::kwargs kwargs);
py::object ValidateMaskGround(py::args args, py::kwargs kwargs);
py::object ExtractMasksForGroundAndLines(py::args args, py::kwargs kwargs);
py::object ExtractMasksNoValidation(py::args args, py::kwargs kwargs);
// lines.cc
py::object ExtractMaskOfGroundLinesInImage(py::args args, py::kwargs kwargs);
py::object NearEdges(py::args args, py::kwargs kwargs);
py::object BothPointsSameDirection(py::args args, py::kwargs kwargs);
// The module's initial `blacklists`: the default groups as host lists.
py::list BlacklistsToHost();
// evaluate.cc
py::object EvaluateKeypointsForFrameArgs(py::args args, py::kwargs kwargs);

}  // namespace pymivra

// The inputs every check and score of one frame's candidates share: the frame as the checks
// see it, and the keypoint entries a caller could not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"

namespace mivra {

// A frame for the candidate checks. Absent (no frame given: the reduced check), or present;
// a present frame has its size and lazily computed edges (FrameEdges), unless its size could
// not be read (an object without an image shape), in which case `size_error` says why.
// An absent frame carries the text a scorer reports when asked for its size.
struct CandidateFrame {
  bool present = false;
  std::optional<FrameEdges> edges;  // set exactly when the size is known
  std::string size_error;           // the reason the size is unknown (edges unset)
  cv::Mat image;                    // the frame's pixels, for scorers that read them directly

  static CandidateFrame Of(FrameEdges frame_edges, cv::Mat image = {}) {
    return CandidateFrame{true, std::move(frame_edges), "", std::move(image)};
  }
  static CandidateFrame Absent(std::string size_error) {
    return CandidateFrame{false, std::nullopt, std::move(size_error), {}};
  }
  static CandidateFrame Unsized(std::string size_error) {
    return CandidateFrame{true, std::nullopt, std::move(size_error), {}};
  }
  bool sized() const { return edges.has_value(); }
};

// An entry of a keypoint list that a caller could not read as an (x, y) pair of numbers (an
// entry None, of three numbers, a coordinate that is not a number): its list slot, the
// reading's error text, and whether that error is a value error (a wrong count of values)
// rather than a type error. The slot holds (NaN, NaN) in the point list. Checks fail with
// that text at the first step that reads such an entry.
struct UnreadableEntry {
  size_t slot = 0;
  std::string text;
  bool value_error = false;
};
// Ascending by slot. Core callers, whose points are always readable, pass none.
using UnreadableEntries = std::vector<UnreadableEntry>;

}  // namespace mivra

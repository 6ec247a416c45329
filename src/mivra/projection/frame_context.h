// One frame as the keypoint chain below post-processing sees it: post-processing makes one
// per frame, and adjustment, the candidate search, its checks and the batched scorer take it
// as it is, so each piece keeps one name all the way down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "mivra/projection/homography.h"
#include "mivra/projection/lines.h"
#include "mivra/records/template_state.h"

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

// The per-frame value of the chain. The template members are the call's, shared by all its
// frames: they must outlive the value.
struct FrameContext {
  int64_t frame_number = 0;             // the absolute frame number, printed by every stage
  CandidateFrame frame;                 // the frame's pixels and its FrameEdges
  const TemplateSnapshot& snapshot;     // the template state taken at the start of the call
  const TemplateImage& template_image;  // the snapshot's image, prepared once
};

}  // namespace mivra

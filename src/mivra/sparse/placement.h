// Placement of the four sparse keypoints (14, 18, 25, 26) from the chosen band.
//
// Keypoint 25 lies on the band's start line and keypoint 14 two pixels from it, away from the
// band, at opposite frame edges; keypoints 18 and 26 lie on the line 101 pixels in from the
// frame edge on the band's side, keypoint 18 at the share of the frame that keypoint 18 has
// between keypoints 14 and 25 on the template. Nothing is clamped to the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "mivra/sparse/band_search.h"
#include "mivra/sparse/source_keypoints.h"

namespace mivra {

// Writes slots 13, 24, 17 and 25 of `scaled`, in this order, from the stack's start and
// direction (its end and centre play no part). `frame_width` and `frame_height` are the
// call's sizes. Reads the x of source slots 13, 17 and 24 first, so a short source list
// (IndexError) or x24 == x13 (ZeroDivisionError) fails before anything is written; a
// result list without slot 25 fails at the last write (IndexError "list assignment index
// out of range"), after the other three are written.
void PlaceSparseKeypoints(const DenseStack& stack, const SourceKeypoints& source,
                          int64_t frame_width, int64_t frame_height,
                          std::vector<PixelPoint>* scaled);

}  // namespace mivra

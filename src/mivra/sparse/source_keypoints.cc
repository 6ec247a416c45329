/*
 * Looks up a template point, naming the host's container kind when the slot is missing.
 */
#include "mivra/sparse/source_keypoints.h"

#include "mivra/util/errors.h"

namespace mivra {

const TemplatePoint& SourceKeypoints::At(size_t i) const {
  if (i >= points_.size()) throw IndexError(container_ + " index out of range");
  return points_[i];
}

}  // namespace mivra

/*
 * Writes a candidate's members in order as the text of a Python tuple, choosing the form of each
 * by the type its variant holds.
 */
#include "mivra/adjust/metadata.h"

#include "mivra/util/pyformat.h"

namespace mivra {

std::string FormatCandidateMetadata(const CandidateMetadata& metadata) {
  std::string out = "(";
  for (size_t i = 0; i < metadata.members.size(); ++i) {
    if (i > 0) out += ", ";
    const MetadataMember& m = metadata.members[i];
    if (const auto* text = std::get_if<std::string>(&m)) {
      // Tags are fixed identifiers: no quote or backslash to escape.
      out += "'" + *text + "'";
    } else if (const auto* integer = std::get_if<int64_t>(&m)) {
      out += std::to_string(*integer);
    } else {
      out += FormatPythonFloat(std::get<double>(m));
    }
  }
  // Python reads ('original') as a plain string; the comma makes it a tuple.
  if (metadata.members.size() == 1) out += ",";
  return out + ")";
}

}  // namespace mivra

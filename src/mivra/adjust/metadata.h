// How a candidate keypoint set was made: a small tuple of a family tag and its parameters,
// e.g. ('original',), ('scale', 1.02), ('twisted', 'corner', 24, -3, 3). It travels beside its
// candidate and is printed with the winner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace mivra {

// One member: a text, an integer or a float, printed as the host prints them in a tuple.
using MetadataMember = std::variant<std::string, int64_t, double>;

struct CandidateMetadata {
  std::vector<MetadataMember> members;  // members[0] is the family tag

  CandidateMetadata() = default;
  CandidateMetadata(std::initializer_list<MetadataMember> m) : members(m) {}

  const std::string& tag() const { return std::get<std::string>(members.at(0)); }
  bool operator==(const CandidateMetadata& other) const { return members == other.members; }
  bool operator!=(const CandidateMetadata& other) const { return !(*this == other); }
};

// The host's repr() of the tuple: texts in single quotes, integers in decimal, floats in
// their shortest round-trip form, a one-member tuple with a trailing comma.
// ('twisted', 'corner', 24, -3, 3), ('scale', 0.99), ('original',).
std::string FormatCandidateMetadata(const CandidateMetadata& metadata);

}  // namespace mivra

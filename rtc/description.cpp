/*
 * Builds description and candidate values from text, parsing each on construction, and maps
 * description types to and from their names.
 */
#include "rtc/description.hpp"

#include <stdexcept>

#include "rtc/sdp.hpp"

namespace rtc {
namespace {

// Matching is case-sensitive. Both "unspec" and an empty name give Unspec, so the output of
// typeString() converts back.
Description::Type TypeFromString(const std::string& type) {
  if (type == "offer") return Description::Type::Offer;
  if (type == "answer") return Description::Type::Answer;
  if (type == "pranswer") return Description::Type::Pranswer;
  if (type == "rollback") return Description::Type::Rollback;
  if (type == "unspec" || type.empty()) return Description::Type::Unspec;
  throw std::invalid_argument("unknown description type: " + type.substr(0, 32));
}

}  // namespace

Description::Description(const std::string& sdp, Type type) : sdp_(sdp), type_(type) {
  impl::ParseSdp(sdp_);  // validates; the connection parses again when it applies it
}

// The type name is resolved before the delegated constructor parses the SDP, so an unknown name
// throws first.
Description::Description(const std::string& sdp, const std::string& typeString)
    : Description(sdp, TypeFromString(typeString)) {}

std::string Description::typeString() const { return TypeToString(type_); }

std::string Description::TypeToString(Type type) {
  switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    case Type::Unspec: break;
  }
  return "unspec";
}

Candidate::Candidate(std::string candidate, std::string mid)
    : candidate_(impl::NormalizeCandidate(candidate)), mid_(std::move(mid)) {
  // Parses the normalized text, since members are initialized before the body runs; the result is
  // discarded.
  impl::ParseCandidate(candidate_);
}

}  // namespace rtc

#pragma once
#include <string>

namespace rtc {

class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };

  // Parses the SDP text; throws std::invalid_argument when it is unusable.
  Description(const std::string& sdp, Type type);
  Description(const std::string& sdp, const std::string& typeString);  // "offer", "answer"

  Type type() const { return type_; }
  std::string typeString() const;
  std::string sdp() const { return sdp_; }
  operator std::string() const { return sdp_; }

  static std::string TypeToString(Type type);

 private:
  std::string sdp_;
  Type type_;
};

class Candidate {
 public:
  // Accepts "a=candidate:..." and "candidate:..." with any trailing CRLF.
  Candidate(std::string candidate, std::string mid);

  // "candidate:..." without the "a=" prefix (what browsers accept).
  std::string candidate() const { return candidate_; }
  std::string mid() const { return mid_; }
  operator std::string() const { return "a=" + candidate_; }

 private:
  std::string candidate_;
  std::string mid_;
};

}  // namespace rtc

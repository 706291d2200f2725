#pragma once
// SDP of one data-channel session (RFC 8841) and ICE candidate lines: parsing
// of what peers send and building of what we send. Usable without a
// connection (the fuzz targets call it directly).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::impl {

enum class SetupRole { ActPass, Active, Passive };

struct ParsedCandidate {
  std::string foundation;
  unsigned component = 1;
  std::string transport;  // lower case
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
  std::optional<std::string> relatedAddress;
  std::optional<uint16_t> relatedPort;
};

struct ParsedSdp {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs joined by ':'
  SetupRole setup = SetupRole::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  // RFC 8841: 64 KiB when the peer announces nothing; 0 means unlimited.
  size_t maxMessageSize = 65536;
  std::vector<std::string> candidates;  // "candidate:..." lines found inside
};

// Throws std::invalid_argument when the SDP has no usable data section,
// no ICE credentials or no SHA-256 fingerprint.
ParsedSdp ParseSdp(std::string_view sdp);

// Throws std::invalid_argument for a malformed line. Accepts the "a=" prefix,
// trailing CR/LF and extra fields after the type.
ParsedCandidate ParseCandidate(std::string_view line);

// Strips "a=" and line ends; throws std::invalid_argument when the text is
// not a candidate line.
std::string NormalizeCandidate(std::string_view line);

struct LocalSdpParams {
  bool offer = true;
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;
  SetupRole setup = SetupRole::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  size_t maxMessageSize = 262144;
  uint64_t sessionId = 0;
};

std::string BuildSdp(const LocalSdpParams& params);

}  // namespace rtc::impl

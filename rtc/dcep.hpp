#pragma once
// Data channel establishment protocol messages (RFC 8832).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/datachannel.hpp"

namespace rtc::impl {

enum PayloadId : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum class DcepType : uint8_t { Ack = 0x02, Open = 0x03 };

struct DcepOpen {
  uint8_t channelType = 0;  // 0x00 reliable ordered; 0x80 bit = unordered
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

struct DcepMessage {
  DcepType type;
  DcepOpen open;  // only for Open
};

// Empty for anything that is not a well-formed OPEN or ACK.
std::optional<DcepMessage> ParseDcep(const std::byte* data, size_t size);

std::vector<std::byte> BuildDcepOpen(const DcepOpen& open);
// The OPEN that announces a channel of this label, protocol and reliability.
DcepOpen DcepOpenFor(const Reliability& reliability, const std::string& label, const std::string& protocol);
// The reliability an OPEN from the peer asks for.
Reliability ReliabilityOf(const DcepOpen& open);
std::vector<std::byte> BuildDcepAck();

}  // namespace rtc::impl

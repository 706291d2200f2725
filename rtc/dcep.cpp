/*
 * Converts data channel OPEN and ACK messages between bytes and structs, with integers in
 * big-endian order. BuildDcepOpen and ParseDcep share one layout: a 12-byte header, then the
 * label, then the protocol. DcepOpenFor and ReliabilityOf map reliability settings to and from the
 * header's channel type and parameter. The functions keep no state.
 */
#include "rtc/dcep.hpp"

#include <algorithm>

namespace rtc::impl {
namespace {

uint16_t Get16(const std::byte* p) { return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1])); }

uint32_t Get32(const std::byte* p) {
  return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

void Put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

}  // namespace

std::optional<DcepMessage> ParseDcep(const std::byte* data, size_t size) {
  if (!data || size == 0) return std::nullopt;
  auto type = std::to_integer<uint8_t>(data[0]);
  if (type == static_cast<uint8_t>(DcepType::Ack)) return DcepMessage{DcepType::Ack, {}};
  // An ACK is accepted on its first byte alone, while an OPEN needs its full 12-byte header before
  // the fixed offsets below can be read.
  if (type != static_cast<uint8_t>(DcepType::Open) || size < 12) return std::nullopt;
  DcepMessage msg{DcepType::Open, {}};
  msg.open.channelType = std::to_integer<uint8_t>(data[1]);
  switch (msg.open.channelType & 0x7f) {
    case 0x00: case 0x01: case 0x02: break;
    default: return std::nullopt;
  }
  msg.open.priority = Get16(data + 2);
  msg.open.reliability = Get32(data + 4);
  size_t labelLength = Get16(data + 8);
  size_t protocolLength = Get16(data + 10);
  // The subtraction cannot wrap because size is at least 12 here. A 20-byte message has room for 8
  // bytes of text; surplus bytes after the protocol are ignored.
  if (size - 12 < labelLength + protocolLength) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(data + 12);
  msg.open.label.assign(text, labelLength);
  msg.open.protocol.assign(text + labelLength, protocolLength);
  return msg;
}

std::vector<std::byte> BuildDcepOpen(const DcepOpen& open) {
  std::vector<std::byte> out;
  // Lengths are cut to what a 16-bit field holds, so the header matches the bytes appended. Label
  // "chat" with no protocol gives 16 bytes.
  size_t labelLength = std::min<size_t>(open.label.size(), 0xffff);
  size_t protocolLength = std::min<size_t>(open.protocol.size(), 0xffff);
  out.reserve(12 + labelLength + protocolLength);
  out.push_back(std::byte(static_cast<uint8_t>(DcepType::Open)));
  out.push_back(std::byte(open.channelType));
  Put16(out, open.priority);
  Put16(out, static_cast<uint16_t>(open.reliability >> 16));
  Put16(out, static_cast<uint16_t>(open.reliability & 0xffff));
  Put16(out, static_cast<uint16_t>(labelLength));
  Put16(out, static_cast<uint16_t>(protocolLength));
  for (size_t i = 0; i < labelLength; ++i) out.push_back(std::byte(static_cast<uint8_t>(open.label[i])));
  for (size_t i = 0; i < protocolLength; ++i) out.push_back(std::byte(static_cast<uint8_t>(open.protocol[i])));
  return out;
}

std::vector<std::byte> BuildDcepAck() { return {std::byte(static_cast<uint8_t>(DcepType::Ack))}; }

DcepOpen DcepOpenFor(const Reliability& r, const std::string& label, const std::string& protocol) {
  DcepOpen open;
  // The retransmit limit wins when both limits are set. Unordered with maxRetransmits 3 gives type
  // 0x81 and parameter 3.
  open.channelType = r.maxRetransmits ? 0x01 : r.maxPacketLifeTimeMs ? 0x02 : 0x00;
  if (r.unordered) open.channelType |= 0x80;
  open.reliability = r.maxRetransmits ? *r.maxRetransmits : r.maxPacketLifeTimeMs ? *r.maxPacketLifeTimeMs : 0;
  open.label = label;
  open.protocol = protocol;
  return open;
}

Reliability ReliabilityOf(const DcepOpen& open) {
  Reliability reliability;
  reliability.unordered = (open.channelType & 0x80) != 0;
  // For type 0x00 the parameter is ignored and both limits stay empty.
  if ((open.channelType & 0x7f) == 0x01) reliability.maxRetransmits = open.reliability;
  if ((open.channelType & 0x7f) == 0x02) reliability.maxPacketLifeTimeMs = open.reliability;
  return reliability;
}

}  // namespace rtc::impl

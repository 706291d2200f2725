// Relay frames from the network, against an open relay with real keys. The
// input is a script of steps, each an op byte, a 16-bit length and that many
// bytes: a raw frame, a frame the technician sealed (first byte the
// channel), an agent send, or the technician's key arriving (frames before
// it wait in the early queue).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/relay_transport.h"

namespace {

// Everything the agent sends must open at the technician; credits are
// exactly four bytes.
struct Technician {
  RelayCrypto crypto;
  void Check(const std::vector<std::byte>& frame) {
    uint8_t channel;
    std::vector<std::byte> payload;
    if (!crypto.Open(frame, channel, payload)) std::abort();
    if (channel == 0 && payload.size() != 4) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Technician tech;
  if (!tech.crypto.GenerateKeyPair()) std::abort();
  bool broken = false;
  RelayHandlers handlers;
  handlers.onBroken = [&broken] {
    if (broken) std::abort();  // reported once
    broken = true;
  };
  RelayTransport relay(handlers);
  relay.Begin([&tech](const std::vector<std::byte>& f) {
    tech.Check(f);
    return true;
  });
  const std::string agentKey = relay.KeyText();
  if (agentKey.empty() || !tech.crypto.DeriveKeys(agentKey, RelayRole::Technician)) std::abort();
  const std::string techKey = tech.crypto.PublicKeyText();

  bool accepted = false;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t len = data[at + 1] | size_t(data[at + 2]) << 8;
    at += 3;
    if (len > size - at) len = size - at;
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data + at), len);
    at += len;
    switch (op & 3) {
      case 0:
        relay.OnBinary(bytes.data(), bytes.size());
        break;
      case 1: {
        if (bytes.empty()) break;
        std::vector<std::byte> frame;
        if (!tech.crypto.Seal(std::to_integer<uint8_t>(bytes[0]), bytes.subspan(1), frame)) std::abort();
        relay.OnBinary(frame.data(), frame.size());
        break;
      }
      case 2: {
        if (bytes.empty()) break;
        auto channel = static_cast<RelayChannel>(1 + std::to_integer<uint8_t>(bytes[0]) % 4);
        const bool sent = relay.Send(channel, bytes.subspan(1));
        if (sent != relay.IsOpen()) std::abort();
        break;
      }
      case 3:
        if (!accepted) {
          accepted = true;
          if (!relay.Accept(techKey)) std::abort();
        }
        break;
    }
    if (broken && relay.IsOpen()) std::abort();
  }
  return 0;
}

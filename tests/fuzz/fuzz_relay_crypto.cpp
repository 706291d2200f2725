// Peer key texts and relay frames from the network. The first byte picks
// the use of the rest: a key text for a fresh agent, or a frame to open.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/relay_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    RelayCrypto agent;
    if (!agent.GenerateKeyPair()) std::abort();
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (agent.DeriveKeys(text, RelayRole::Agent) != agent.Ready()) std::abort();
    return 0;
  }
  static RelayCrypto receiver;
  static bool keyed = [] {
    uint8_t k[32] = {7};
    return receiver.SetKeysForTesting(k, k);
  }();
  if (!keyed) std::abort();
  uint8_t channel;
  std::vector<std::byte> payload;
  // Forged frames must never open.
  if (receiver.Open({reinterpret_cast<const std::byte*>(data + 1), size - 1}, channel, payload)) std::abort();
  return 0;
}

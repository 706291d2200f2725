// The support server's message handling on both sides: a script of frames
// from up to four agents and four technicians, with closes and clock steps.
// Each step: op byte (low 3 bits: connection 0-3 agents, 4-7 technicians;
// bits 3-4: 0 text, 1 binary, 2 close and reconnect, 3 clock step), length
// (2 bytes, little-endian), payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/hub.h"
#include "server/store.h"

namespace {

struct NullPeer : Peer {
  void SendText(std::string text) override { sent += text.size(); }
  void SendBinary(std::shared_ptr<const std::string> frame) override { sent += frame->size(); }
  void Close(CloseCode = CloseCode::kNormal, std::string = {}) override { closed = true; }
  size_t QueuedBytes() const override { return 0; }
  std::string Address() const override { return "10.0.0.1"; }
  size_t sent = 0;
  bool closed = false;
};

Store& SharedStore() {
  static std::unique_ptr<Store> store = [] {
    std::string error;
    auto s = Store::Open(":memory:", error);
    s->AddTechnician("sara", "سارا", "plain$pw", 1, error);
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1000000;
  HubHooks hooks;
  hooks.nowMs = [&now] { return now; };
  hooks.nowUnix = [&now] { return 1767000000 + now / 1000; };
  hooks.verifyPassword = [](const std::string& p, const std::string& s) { return s == "plain$" + p; };
  ServerConfig config;
  config.codeTtlSeconds = 5;
  config.consentTimeoutSeconds = 10;
  Hub hub(config, SharedStore(), hooks);
  Hub::Id ids[8];
  auto open = [&](int i) { ids[i] = i < 4 ? hub.AddAgent(std::make_shared<NullPeer>()) : hub.AddTechnician(std::make_shared<NullPeer>()); };
  for (int i = 0; i < 8; ++i) open(i);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t len = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    const std::string payload(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    const int conn = op & 7;
    switch ((op >> 3) & 3) {
      case 0: hub.OnText(ids[conn], payload); break;
      case 1: hub.OnBinary(ids[conn], std::make_shared<const std::string>(payload)); break;
      case 2: hub.OnClosed(ids[conn]); open(conn); break;
      case 3:
        now += 1000 * static_cast<int64_t>(len ? static_cast<uint8_t>(payload[0]) : 1);
        hub.Tick();
        break;
    }
  }
  hub.Shutdown();
  return 0;
}

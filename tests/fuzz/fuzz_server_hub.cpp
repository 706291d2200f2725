// The support server's message handling on both sides: a script of frames
// from up to four agents and four technicians, with closes and clock steps.
// Each step: op byte (low 3 bits: connection 0-3 agents, 4-7 technicians;
// bits 3-4: 0 text, 1 binary, 2 close and reconnect, 3 clock step; with a
// clock step, bit 5 also finishes the password checks waiting so far, in
// the script's order against closes and other messages, and bit 6 disables,
// enables or resets the account, which must end its logins), length
// (2 bytes, little-endian), payload. Connections share two addresses, so the
// per-address limits on logins and requests are reached.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "server/hub.h"
#include "server/store.h"

namespace {

struct NullPeer : Peer {
  explicit NullPeer(std::string address) : address(std::move(address)) {}
  void SendText(std::string text) override { sent += text.size(); }
  void SendBinary(std::shared_ptr<const std::string> frame) override { sent += frame->size(); }
  void Close(CloseCode = CloseCode::kNormal, std::string = {}) override { closed = true; }
  size_t QueuedBytes() const override { return 0; }
  std::string Address() const override { return address; }
  std::string address;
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
  std::vector<std::function<void()>> parked;
  hooks.runBlocking = [&parked](const std::string&, std::function<void()> job) { parked.push_back(std::move(job)); };
  // Spaced-out queue pushes wait here until a tick with 0x80 runs them.
  std::vector<std::function<void()>> later;
  hooks.runAfter = [&later](int64_t, std::function<void()> job) { later.push_back(std::move(job)); };
  ServerConfig config;
  config.openRequestsPerAddress = 3;
  config.openRequestsPerClinic = 4;
  config.codeTtlSeconds = 5;
  config.consentTimeoutSeconds = 10;
  Hub hub(config, SharedStore(), hooks);
  Hub::Id ids[8];
  auto open = [&](int i) {
    auto peer = std::make_shared<NullPeer>(i % 2 ? "10.0.0.1" : "10.0.0.2");
    ids[i] = i < 4 ? hub.AddAgent(peer) : hub.AddTechnician(peer);
  };
  int accountStep = 0;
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
        if (op & 0x20) {
          auto jobs = std::move(parked);
          parked.clear();
          for (auto& job : jobs) job();
        }
        if (op & 0x40) {
          Store& store = SharedStore();
          switch (accountStep++ % 3) {
            case 0: store.SetDisabled("sara", true); break;
            case 1: store.SetDisabled("sara", false); break;
            case 2: store.SetPassword("sara", accountStep % 2 ? "plain$pw" : "plain$other"); break;
          }
        }
        if (op & 0x80) {
          auto jobs = std::move(later);
          later.clear();
          for (auto& job : jobs) job();
        }
        hub.Tick();
        break;
    }
  }
  for (auto& job : parked) job();
  for (auto& job : std::vector(std::move(later))) job();  // a job may post again: run what was there
  hub.Shutdown();
  // The next input starts from the same account.
  SharedStore().SetDisabled("sara", false);
  SharedStore().SetPassword("sara", "plain$pw");
  return 0;
}

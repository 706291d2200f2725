// A LAN conversation as the agent's rules see it: lines of
// [client byte][event byte][JSON text], run against the password and hello
// rules with the agent's request steps modelled around them. The invariants
// of the rules are checked after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan/listener/lan_address.h"
#include "lan/listener/lan_gate.h"

namespace {

enum class Phase { Idle, Asking, Session };

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SixDigits(const std::string& p) {
  if (p.size() != 6) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int counter = 0;
  // Deterministic, so that a crash input replays the same way.
  LanGate gate([&counter] {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", (counter++ * 7919) % 1000000);
    return std::string(text);
  });
  gate.Renew();
  Phase phase = Phase::Idle;
  bool serverBusy = false;

  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 2) continue;
    LanClientId client = static_cast<uint8_t>(line[0]) % 10;
    uint8_t event = static_cast<uint8_t>(line[1]);
    std::string_view text = line.substr(2);
    std::string address = NormalizePeerAddress(text);
    Check(address.size() <= text.size());
    Check(CleanPeerText(text, LanGate::kMaxNameBytes).size() <= LanGate::kMaxNameBytes);

    std::string before = gate.Password();
    switch (event % 6) {
      case 0: {  // a message from the socket
        nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
        if (!m.is_object()) break;
        switch (KindOfLanMessage(m)) {
          case LanMessageKind::Hello: {
            bool busy = phase != Phase::Idle || serverBusy;
            auto r = gate.OnHello(client, address, m, busy);
            if (r.verdict == LanGate::Verdict::Busy) {
              Check(gate.Password() == before && !r.passwordChanged);
              // A second hello from the requester ends its socket like a close.
              if (gate.IsRequester(client)) {
                gate.Release();
                if (phase == Phase::Asking) phase = Phase::Idle;
              }
            } else if (r.verdict == LanGate::Verdict::BadPassword) {
              Check(r.passwordChanged == (gate.Password() != before));
            } else {
              Check(gate.IsRequester(client));
              Check(r.peerName.size() <= LanGate::kMaxNameBytes + address.size() + 3);
              Check(r.technician.size() <= LanGate::kMaxNameBytes);
              if (r.verdict == LanGate::Verdict::Admitted) {
                Check(r.passwordChanged && gate.Password() != before);
                phase = Phase::Session;
              } else {
                Check(gate.Password() == before);
                phase = Phase::Asking;
              }
            }
            break;
          }
          case LanMessageKind::Answer:
          case LanMessageKind::Ice:
            if (gate.IsRequester(client)) {
              LanAnswerSdp(m);
              LanIceCandidate(m);
              Check(!LanIceMid(m).empty());
            }
            break;
          case LanMessageKind::End:
            if (gate.IsRequester(client)) {
              gate.Release();
              phase = Phase::Idle;
            }
            break;
          case LanMessageKind::Other:
            break;
        }
        break;
      }
      case 1:  // the socket closed
        if (gate.IsRequester(client)) {
          gate.Release();
          // A session goes on over its peer connection.
          if (phase == Phase::Asking) phase = Phase::Idle;
        }
        break;
      case 2:  // the user allows
        if (phase == Phase::Asking && gate.Requester() != 0) phase = Phase::Session;
        break;
      case 3:  // the user refuses or the countdown ends
      case 4:  // the session ends
        gate.Release();
        phase = Phase::Idle;
        break;
      case 5:
        serverBusy = !serverBusy;
        break;
    }
    Check(SixDigits(gate.Password()));
    Check(gate.WrongCount() >= 0 && gate.WrongCount() < LanGate::kMaxWrongAttempts);
    Check(phase != Phase::Asking || gate.Requester() != 0);
  }
  return 0;
}

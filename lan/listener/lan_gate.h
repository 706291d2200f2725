#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "lan/listener/lan_guard.h"
#include "lan/listener/lan_server.h"

// The LAN message kinds the agent knows; anything else is Other.
enum class LanMessageKind { Hello, Answer, Ice, End, Other };
LanMessageKind KindOfLanMessage(const nlohmann::json& message);

// A peer's text reduced to what may be shown: at most maxBytes of whole
// UTF-8 characters, without control or direction-override characters (a
// name must not be able to rewrite the address shown beside it).
std::string CleanPeerText(std::string_view text, size_t maxBytes);

// "PC-12 (192.168.1.20)", or the address alone without a machine name.
std::string LanPeerName(std::string_view machine, std::string_view peerAddress);

// The rules of the LAN listener that need neither windows nor sockets: the
// one-time password with its wrong-attempt count, the limits of LanGuard,
// the one requester being served, and the verdict on each "lan-hello". The
// owner acts on the verdict (sends, drops, asks the user) and keeps the rest
// of the flow.
class LanGate {
 public:
  using Generator = std::function<std::string()>;
  static constexpr int kMaxWrongAttempts = 5;
  static constexpr size_t kMaxNameBytes = 64;

  // Without a generator the password comes from GenerateLanPassword;
  // without a clock the limits run on TickCountMs.
  explicit LanGate(Generator generate = {}, LanGuard::Clock clock = {});

  // A fresh password; the wrong-attempt count starts again.
  void Renew();
  // No listener: no password, and none is accepted.
  void Clear();
  const std::string& Password() const { return password; }
  int WrongCount() const { return wrongCount; }

  enum class Verdict {
    Busy,         // send "busy" and drop the socket
    BadPassword,  // send "denied"/"bad-password" and drop the socket
    Admitted,     // the password was right: accept without asking
    AskUser,      // show the consent prompt and send "waiting"
  };
  // Why a hello was turned away, for the log.
  enum class Refusal {
    None,
    Busy,       // the agent is occupied
    Quiet,      // the user refused this address a moment ago
    Unchecked,  // the address must wait, or the checks of this minute are spent
    Wrong,      // the password was checked and wrong
    Prompts,    // the user was asked too often lately
  };
  struct HelloResult {
    Verdict verdict = Verdict::Busy;
    Refusal refusal = Refusal::Busy;
    // The shown password must be replaced by Password().
    bool passwordChanged = false;
    // This wrong password started a burst: tell the user, once.
    bool burstStarted = false;
    // For Admitted and AskUser: how the prompt and the banner name the requester.
    std::string peerName;
    std::string technician;
  };
  // `appBusy`: the agent is asking the user, in a session or running its
  // own LAN viewer. A second hello from the current requester is busy too.
  HelloResult OnHello(LanClientId client, std::string_view peerAddress, const nlohmann::json& hello,
                      bool appBusy);

  // The user refused the requester, or let the prompt run out: its address
  // is answered "busy" without a prompt for LanGuard::kQuietMs.
  void QuietRequester();
  // Wrong passwords came in a burst lately (see LanGuard).
  bool Alarmed() const { return guard.Alarmed(); }

  // The requester being served, 0 when none.
  LanClientId Requester() const { return requester; }
  bool IsRequester(LanClientId client) const { return client != 0 && client == requester; }
  // Forgets the requester; returns who it was.
  LanClientId Release();

 private:
  Generator generate;
  LanGuard guard;
  std::string password;
  int wrongCount = 0;
  LanClientId requester = 0;
  std::string requesterAddress;
};

// Members of an "answer" or "ice" message, read as the agent reads them: a
// missing or non-string member is empty, an empty mid is "0".
std::string LanAnswerSdp(const nlohmann::json& message);
std::string LanIceCandidate(const nlohmann::json& message);
std::string LanIceMid(const nlohmann::json& message);

/*
 * Decides what becomes of a LAN hello and holds the state behind it: the current password, its
 * wrong count and the one requester. OnHello passes through fixed stages, first occupation and
 * quiet time, then the check budget and password, then the prompt budget, and the first that fails
 * gives the verdict. Only a hello that passes them takes the requester slot, which stays taken
 * until Release.
 */
#include "lan/listener/lan_gate.h"

#include <openssl/crypto.h>

#include "lan/listener/lan_password.h"
#include "common/utf8.h"

using nlohmann::json;

namespace {

// Peers choose the JSON, so a wrong type must not throw; a message that is no object also ends up
// empty.
std::string StringMember(const json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool Hidden(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Marks, embeddings, overrides and isolates of the bidirectional algorithm.
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  // Line and paragraph separators.
  return cp == 0x2028 || cp == 0x2029;
}

}  // namespace

LanMessageKind KindOfLanMessage(const json& message) {
  std::string type = StringMember(message, "type");
  if (type == "lan-hello") return LanMessageKind::Hello;
  if (type == "answer") return LanMessageKind::Answer;
  if (type == "ice") return LanMessageKind::Ice;
  if (type == "end") return LanMessageKind::End;
  return LanMessageKind::Other;
}

std::string CleanPeerText(std::string_view text, size_t maxBytes) {
  // Cut first, as the wire limit is in bytes; a character the cut splits
  // is left out whole.
  std::string_view head = text.substr(0, maxBytes);
  std::string out;
  size_t i = 0;
  // The loop has no step of its own: NextCodePoint must move i forward even over an invalid
  // sequence.
  while (i < head.size()) {
    size_t start = i;
    char32_t cp = NextCodePoint(head, i);
    if (cp == kInvalidCodePoint || Hidden(cp)) continue;
    out.append(head.substr(start, i - start));
  }
  // White space at either end says nothing.
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

std::string LanPeerName(std::string_view machine, std::string_view peerAddress) {
  if (machine.empty()) return std::string(peerAddress);
  return std::string(machine) + " (" + std::string(peerAddress) + ")";
}

LanGate::LanGate(Generator g, LanGuard::Clock clock)
    : generate(g ? std::move(g) : Generator(GenerateLanPassword)), guard(std::move(clock)) {}

void LanGate::Renew() {
  password = generate();
  wrongCount = 0;
}

void LanGate::Clear() {
  password.clear();
  wrongCount = 0;
}

LanClientId LanGate::Release() {
  LanClientId old = requester;
  requester = 0;
  requesterAddress.clear();
  return old;
}

void LanGate::QuietRequester() {
  // Needs the stored address, so it must be called before Release, which clears it.
  if (requester != 0) guard.StartQuiet(requesterAddress);
}

LanGate::HelloResult LanGate::OnHello(LanClientId client, std::string_view peerAddress, const json& hello,
                                      bool appBusy) {
  HelloResult result;
  // The result starts out as Busy for both verdict and refusal. Client 0 stands for no requester
  // and can never become one.
  if (appBusy || requester != 0 || client == 0) return result;
  const std::string address(peerAddress);
  if (guard.Quiet(address)) {
    result.refusal = Refusal::Quiet;
    return result;
  }

  std::string typed = StringMember(hello, "password");
  // A hello without a password spends no check and goes on to the user prompt.
  if (!typed.empty()) {
    // Not even checked: the answer must not tell a guesser anything.
    if (!guard.TakeCheck(address)) {
      result.refusal = Refusal::Unchecked;
      return result;
    }
    // Lengths are compared first, as CRYPTO_memcmp reads the same number of bytes from both; its
    // time does not depend on where they differ.
    if (password.empty() || typed.size() != password.size() ||
        CRYPTO_memcmp(typed.data(), password.data(), typed.size()) != 0) {
      ++wrongCount;
      // The fifth wrong attempt replaces the password, and Renew sets the count back to 0.
      if (wrongCount >= kMaxWrongAttempts) {
        Renew();
        result.passwordChanged = true;
      }
      result.burstStarted = guard.WrongPassword(address);
      result.verdict = Verdict::BadPassword;
      result.refusal = Refusal::Wrong;
      return result;
    }
    // One connection per password, whether or not it admits.
    Renew();
    guard.RightPassword(address);
    result.passwordChanged = true;
    // After a burst the right password may have been guessed: the user decides.
    result.verdict = guard.Alarmed() ? Verdict::AskUser : Verdict::Admitted;
  } else {
    result.verdict = Verdict::AskUser;
  }
  // Admitted spends no prompt. A right password during a burst can still end as Busy here, with
  // passwordChanged set, so the owner must heed that flag whatever the verdict.
  if (result.verdict == Verdict::AskUser && !guard.TakePrompt()) {
    result.verdict = Verdict::Busy;
    result.refusal = Refusal::Prompts;
    return result;
  }
  result.refusal = Refusal::None;
  requester = client;
  requesterAddress = address;
  result.peerName = LanPeerName(CleanPeerText(StringMember(hello, "machine"), kMaxNameBytes), peerAddress);
  result.technician = CleanPeerText(StringMember(hello, "technician"), kMaxNameBytes);
  return result;
}

std::string LanAnswerSdp(const json& message) { return StringMember(message, "sdp"); }
std::string LanIceCandidate(const json& message) { return StringMember(message, "candidate"); }
std::string LanIceMid(const json& message) {
  std::string mid = StringMember(message, "sdpMid");
  return mid.empty() ? "0" : mid;
}

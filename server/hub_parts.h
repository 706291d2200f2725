#pragma once
// Inside the hub: its records of agents, technicians and sessions, and the
// helpers its files share. Only server/hub*.cpp include this.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/hub.h"

namespace hub_detail {

constexpr size_t kMaxSdpBytes = 65536;
constexpr size_t kMaxCandidateBytes = 1024;
constexpr size_t kMaxMidBytes = 32;
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxCodeTokenBytes = 64;  // nonces and commitments: 44 characters
constexpr int kMaxBadMessages = 20;
constexpr int64_t kMessageRate = 50;    // per second
constexpr int64_t kMessageBurst = 200;
constexpr int64_t kAccountCheckMs = 2000;
constexpr int64_t kMaxNameDelayMs = 30000;
// Queue pushes at most this often: a burst of changes costs one list.
constexpr int64_t kQueuePushGapMs = 20;

// A string member within `max` bytes; nullopt when missing, not a string or
// too long.
inline std::optional<std::string> Str(const nlohmann::json& m, const char* key, size_t max) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max) return std::nullopt;
  return s;
}

inline std::string StrOr(const nlohmann::json& m, const char* key, size_t max) { return Str(m, key, max).value_or(""); }

inline bool Bool(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// What agents keep: 22 to 128 characters of base64url (16 random bytes at
// least).
inline bool ValidComputerSecret(const std::string& s) {
  if (s.size() < 22 || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

inline bool ValidClinicId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace hub_detail

struct Hub::Agent {
  Id id = 0;
  std::shared_ptr<Peer> peer;
  std::string address;
  enum class State { New, Registering, Registered, ConsentPending, InSession } state = State::New;
  int64_t openedMs = 0;
  std::optional<CodePair> code;
  int64_t codeIssuedMs = 0;
  int wrongPasswords = 0;
  std::string clinicId, clinicName, machineName, windowsUser, userName, version;
  int64_t computerId = 0;
  int64_t requestId = 0;
  std::string problem;
  int64_t filedAt = 0;
  std::string entryText;  // its queue entry without waitingSeconds, once built
  bool mouse = false, keyboard = false, admin = false;
  bool verified = false;  // registered with the secret its computer is pinned to
  Id sessionId = 0;
  int64_t tokens = hub_detail::kMessageBurst, tokensMs = 0;
  bool overRate = false;
};

struct Hub::Tech {
  Id id = 0;
  std::shared_ptr<Peer> peer;
  std::string address;
  int64_t openedMs = 0;
  bool loginPending = false;
  int64_t technicianId = 0;  // 0 until logged in
  std::string name, displayName, tokenHash;
  std::string passwordHash;  // as at login: a new one (or disabling) ends it
  Id sessionId = 0;
  int badMessages = 0;
  int64_t tokens = hub_detail::kMessageBurst, tokensMs = 0;
};

struct Hub::Session {
  Id id = 0;
  Id agent = 0, tech = 0;
  int64_t dbId = 0;
  int64_t requestId = 0;
  bool active = false;  // consent given
  int64_t startedMs = 0;
  std::string offer, agentKey, techKey;
  bool answered = false;
  // The verification code's commitments: the agent's nonce commitment with
  // the offer, the technician's nonce with the answer, the revealed nonce;
  // the relay key commitment before the agent's key.
  std::string offerCommit, answer, techNonce, agentCommit;
  bool revealed = false;
  int64_t iceSentMs = 0;  // when both sides last got TURN credentials
};

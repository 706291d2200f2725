#include "server/hub.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "server/crypto_util.h"
#include "server/log.h"
#include "server/store.h"
#include "common/fingerprint_code.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxSdpBytes = 65536;
constexpr size_t kMaxCandidateBytes = 1024;
constexpr size_t kMaxMidBytes = 32;
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxCodeTokenBytes = 64;  // nonces and commitments: 44 characters
constexpr int kMaxBadMessages = 20;
constexpr int64_t kMessageRate = 50;    // per second
constexpr int64_t kMessageBurst = 200;

// A string member within `max` bytes; nullopt when missing, not a string or
// too long.
std::optional<std::string> Str(const json& m, const char* key, size_t max) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max) return std::nullopt;
  return s;
}

std::string StrOr(const json& m, const char* key, size_t max) { return Str(m, key, max).value_or(""); }

bool Bool(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
}

bool ValidClinicId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

bool ValidTechnicianName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> Unbase64Key(const std::string& text) {
  if (text.size() != 88) return std::nullopt;
  std::string out(66, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n != 66 || text[87] != '=' || text[86] == '=') return std::nullopt;
  out.resize(65);
  return out;
}

}  // namespace

std::string RelaySas(const std::string& agentKeyText, const std::string& techKeyText) {
  auto a = Unbase64Key(agentKeyText), t = Unbase64Key(techKeyText);
  if (!a || !t) return {};
  unsigned char h[32], d[32];
  unsigned int len = 0;
  std::string transcript = *a + *t;
  EVP_Digest(transcript.data(), transcript.size(), h, &len, EVP_sha256(), nullptr);
  std::string labelled = std::string("Tandriel relay SAS") + std::string(reinterpret_cast<char*>(h), 32);
  EVP_Digest(labelled.data(), labelled.size(), d, &len, EVP_sha256(), nullptr);
  uint32_t v = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return std::string(buf, 3) + " " + std::string(buf + 3, 3);
}

struct Hub::Agent {
  Id id = 0;
  std::shared_ptr<Peer> peer;
  std::string address;
  enum class State { New, Registered, ConsentPending, InSession } state = State::New;
  int64_t openedMs = 0;
  std::optional<CodePair> code;
  int64_t codeIssuedMs = 0;
  int wrongPasswords = 0;
  std::string clinicId, clinicName, machineName, windowsUser, userName, version;
  int64_t computerId = 0;
  int64_t requestId = 0;
  std::string problem;
  int64_t filedAt = 0;
  bool mouse = false, keyboard = false, admin = false;
  Id sessionId = 0;
  int64_t tokens = kMessageBurst, tokensMs = 0;
};

struct Hub::Tech {
  Id id = 0;
  std::shared_ptr<Peer> peer;
  std::string address;
  int64_t openedMs = 0;
  bool loginPending = false;
  int64_t technicianId = 0;  // 0 until logged in
  std::string name, displayName, tokenHash;
  Id sessionId = 0;
  int badMessages = 0;
  int64_t tokens = kMessageBurst, tokensMs = 0;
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
};

Hub::Hub(ServerConfig cfg, Store& st, HubHooks h)
    : config(std::move(cfg)),
      store(st),
      hooks(std::move(h)),
      loginByName(config.loginFailuresPerName, config.failureWindowSeconds, config.lockSeconds),
      loginByAddress(config.loginFailuresPerAddress, config.failureWindowSeconds, config.lockSeconds),
      codeByTechnician(config.codeFailuresPerTechnician, config.failureWindowSeconds, config.lockSeconds),
      codeByAddress(config.codeFailuresPerAddress, config.failureWindowSeconds, config.lockSeconds) {
  if (!hooks.verifyPassword) hooks.verifyPassword = [](const std::string& p, const std::string& s) {
    return VerifyPassword(p, s);
  };
}

Hub::~Hub() = default;

int64_t Hub::NowMs() const {
  if (hooks.nowMs) return hooks.nowMs();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t Hub::NowUnix() const {
  if (hooks.nowUnix) return hooks.nowUnix();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void Hub::Send(Peer& peer, const Json& message) {
  peer.SendText(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool Hub::TakeToken(int64_t& tokens, int64_t& lastMs) {
  int64_t now = NowMs();
  if (lastMs == 0) lastMs = now;
  // Tokens are kept in thousandths.
  tokens = std::min(kMessageBurst * 1000, tokens + std::max<int64_t>(0, now - lastMs) * kMessageRate);
  lastMs = now;
  if (tokens < 1000) return false;
  tokens -= 1000;
  return true;
}

Hub::Id Hub::AddAgent(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex);
  auto a = std::make_unique<Agent>();
  a->id = nextId++;
  a->address = peer->Address();
  a->peer = std::move(peer);
  a->tokens = kMessageBurst * 1000;
  a->openedMs = NowMs();
  Id id = a->id;
  if (stopping) a->peer->Close();
  agents.emplace(id, std::move(a));
  return id;
}

Hub::Id Hub::AddTechnician(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex);
  auto t = std::make_unique<Tech>();
  t->id = nextId++;
  t->address = peer->Address();
  t->peer = std::move(peer);
  t->openedMs = NowMs();
  t->tokens = kMessageBurst * 1000;
  Id id = t->id;
  if (stopping) t->peer->Close();
  techs.emplace(id, std::move(t));
  return id;
}

void Hub::OnText(Id id, std::string_view text) {
  Deferred after;
  {
    std::lock_guard lock(mutex);
    json m = json::parse(text, nullptr, false);
    bool valid = m.is_object() && m.contains("type") && m["type"].is_string();
    if (auto it = agents.find(id); it != agents.end()) {
      Agent& a = *it->second;
      // The agent drops what it does not understand; so do we.
      if (valid && TakeToken(a.tokens, a.tokensMs)) AgentText(a, m);
    } else if (auto it = techs.find(id); it != techs.end()) {
      Tech& t = *it->second;
      if (!TakeToken(t.tokens, t.tokensMs)) {
        TechError(t, "rate-limited");
      } else if (!valid) {
        TechError(t, "bad-message");
      } else {
        after = TechText(t, m);
      }
    }
    if (queueDirty) QueueChanged();
  }
  if (after) after();
}

void Hub::TechError(Tech& t, const char* reason) {
  Send(*t.peer, {{"type", "error"}, {"reason", reason}});
  if (++t.badMessages > kMaxBadMessages) t.peer->Close();
}

std::shared_ptr<Peer> Hub::OnBinary(Id id, std::shared_ptr<const std::string> frame) {
  std::lock_guard lock(mutex);
  Id sessionId = 0;
  bool fromAgent = false;
  if (auto it = agents.find(id); it != agents.end()) {
    sessionId = it->second->sessionId;
    fromAgent = true;
  } else if (auto it = techs.find(id); it != techs.end()) {
    sessionId = it->second->sessionId;
  }
  auto s = sessions.find(sessionId);
  // Relay frames flow only once the agent has started the relay.
  if (s == sessions.end() || !s->second->active || s->second->agentKey.empty() || frame->empty()) return nullptr;
  std::shared_ptr<Peer> to;
  if (fromAgent) {
    auto t = techs.find(s->second->tech);
    if (t != techs.end()) to = t->second->peer;
  } else {
    auto a = agents.find(s->second->agent);
    if (a != agents.end()) to = a->second->peer;
  }
  if (to) to->SendBinary(std::move(frame));
  return to;
}

void Hub::OnClosed(Id id) {
  std::lock_guard lock(mutex);
  if (auto it = agents.find(id); it != agents.end()) {
    Agent& a = *it->second;
    if (a.sessionId) EndSession(a.sessionId, "", "agent-disconnected", "agent-disconnected");
    WithdrawRequest(a, "abandoned");
    if (a.code) codes.Release(a.code->code);
    if (a.computerId) store.ComputerSeen(a.computerId, NowUnix());
    agents.erase(it);
  } else if (auto it = techs.find(id); it != techs.end()) {
    Tech& t = *it->second;
    if (t.sessionId) EndSession(t.sessionId, "technician-disconnected", "", "technician-disconnected");
    techs.erase(it);
  }
  if (queueDirty) QueueChanged();
}

// ---- agents

void Hub::AgentText(Agent& a, const Json& m) {
  const std::string& type = m["type"].get_ref<const std::string&>();
  using S = Agent::State;
  if (type == "hello") {
    if (a.state == S::New) AgentHello(a, m);
  } else if (type == "new-code") {
    // Never while a technician is being let in: the code is part of that.
    if (a.state == S::Registered) {
      RetireCode(a, false);
      if (IssueCode(a)) Send(*a.peer, {{"type", "code"}, {"code", a.code->code}, {"password", a.code->password}});
    }
  } else if (type == "request") {
    if (a.state == S::Registered) AgentRequest(a, m);
  } else if (type == "consent") {
    if (a.state == S::ConsentPending) AgentConsent(a, m);
  } else if (type == "offer" || type == "ice" || type == "relay-key" || type == "reveal") {
    if (a.state == S::InSession) AgentSessionMessage(a, type, m);
  } else if (type == "end") {
    AgentEnd(a, m);
  }
}

void Hub::AgentHello(Agent& a, const Json& m) {
  auto clinicId = Str(m, "clinicId", 64);
  auto clinicName = Str(m, "clinicName", 200);
  auto machine = Str(m, "machineName", 256);
  auto user = Str(m, "windowsUser", 256);
  auto version = Str(m, "agentVersion", 32);
  auto userName = Str(m, "userName", 200);
  if (!clinicId || !ValidClinicId(*clinicId) || !clinicName || !machine || machine->empty() || !user || !version ||
      (m.contains("userName") && !userName)) {
    Send(*a.peer, {{"type", "error"}, {"reason", "bad-hello"}});
    return;
  }
  a.clinicId = *clinicId;
  a.clinicName = Trim(*clinicName);
  a.machineName = Trim(*machine);
  a.windowsUser = Trim(*user);
  a.userName = Trim(userName.value_or(""));
  a.version = *version;
  a.mouse = Bool(m, "mouse");
  a.keyboard = Bool(m, "keyboard");
  a.admin = Bool(m, "admin");
  a.computerId = store.RegisterComputer(a.clinicId, a.clinicName, a.machineName, a.windowsUser, a.userName,
                                        a.version, NowUnix());
  if (!a.computerId || !IssueCode(a)) {
    Send(*a.peer, {{"type", "error"}, {"reason", "server-error"}});
    return;
  }
  a.state = Agent::State::Registered;
  Send(*a.peer, {{"type", "code"}, {"code", a.code->code}, {"password", a.code->password}});
}

bool Hub::IssueCode(Agent& a) {
  a.code = codes.Allocate(a.id);
  a.codeIssuedMs = NowMs();
  a.wrongPasswords = 0;
  if (!a.code) ServerLog("codes: the secure random generator failed");
  return a.code.has_value();
}

void Hub::RetireCode(Agent& a, bool tellAgent) {
  if (!a.code) return;
  codes.Release(a.code->code);
  a.code.reset();
  if (tellAgent) Send(*a.peer, {{"type", "code-expired"}});
}

void Hub::AgentRequest(Agent& a, const Json& m) {
  auto problem = Str(m, "problem", kMaxProblemBytes);
  std::string text = problem ? Trim(*problem) : std::string{};
  if (text.empty()) {
    Send(*a.peer, {{"type", "error"}, {"reason", problem ? "empty-problem" : "problem-too-long"}});
    return;
  }
  WithdrawRequest(a, "replaced");
  int64_t now = NowUnix();
  a.requestId = store.AddRequest(a.computerId, text, now);
  if (!a.requestId) {
    Send(*a.peer, {{"type", "error"}, {"reason", "server-error"}});
    return;
  }
  a.problem = std::move(text);
  a.filedAt = now;
  a.mouse = Bool(m, "mouse");
  a.keyboard = Bool(m, "keyboard");
  a.admin = Bool(m, "admin");
  queue[a.requestId] = a.id;
  queueDirty = true;
}

void Hub::WithdrawRequest(Agent& a, const std::string& outcome) {
  if (!a.requestId) return;
  if (queue.erase(a.requestId)) queueDirty = true;
  store.CloseRequest(a.requestId, outcome, NowUnix());
  a.requestId = 0;
  a.problem.clear();
}

void Hub::AgentConsent(Agent& a, const Json& m) {
  auto it = sessions.find(a.sessionId);
  if (it == sessions.end()) return;
  Session& s = *it->second;
  auto t = techs.find(s.tech);
  if (Bool(m, "accepted")) {
    a.mouse = Bool(m, "mouse");
    a.keyboard = Bool(m, "keyboard");
    a.admin = Bool(m, "admin");
    a.state = Agent::State::InSession;
    s.active = true;
    store.SetSessionConsent(s.dbId, "accepted");
    WithdrawRequest(a, "served");
    if (t != techs.end())
      Send(*t->second->peer, {{"type", "consent"},
                              {"result", "accepted"},
                              {"mouse", a.mouse},
                              {"keyboard", a.keyboard},
                              {"admin", a.admin}});
    return;
  }
  const bool timeout = StrOr(m, "reason", 32) == "timeout";
  const char* result = timeout ? "timeout" : "denied";
  store.SetSessionConsent(s.dbId, result);
  store.EndSession(s.dbId, timeout ? "consent-timeout" : "consent-denied", NowUnix());
  WithdrawRequest(a, result);
  if (t != techs.end()) {
    Send(*t->second->peer, {{"type", "consent"}, {"result", result}});
    t->second->sessionId = 0;
  }
  a.sessionId = 0;
  a.state = Agent::State::Registered;
  sessions.erase(it);
}

void Hub::AgentSessionMessage(Agent& a, const std::string& type, const Json& m) {
  auto it = sessions.find(a.sessionId);
  if (it == sessions.end()) return;
  Session& s = *it->second;
  auto t = techs.find(s.tech);
  if (t == techs.end()) return;
  Json out;
  if (type == "offer") {
    auto sdp = Str(m, "sdp", kMaxSdpBytes);
    if (!sdp || !s.offer.empty()) return;
    s.offer = *sdp;
    out = {{"type", "offer"}, {"sdp", *sdp}};
    if (auto commit = Str(m, "commit", kMaxCodeTokenBytes); commit && !commit->empty()) {
      s.offerCommit = *commit;
      out["commit"] = *commit;
    }
  } else if (type == "ice") {
    auto candidate = Str(m, "candidate", kMaxCandidateBytes);
    auto mid = Str(m, "sdpMid", kMaxMidBytes);
    if (!candidate || candidate->empty()) return;
    out = {{"type", "ice"}, {"candidate", *candidate}, {"sdpMid", mid.value_or("0")}, {"sdpMLineIndex", 0}};
  } else if (type == "reveal") {
    // Recorded once the answer it completes is in; the code is what both
    // ends compute from it.
    auto nonce = Str(m, "nonce", kMaxCodeTokenBytes);
    if (!nonce || !s.answered || s.offerCommit.empty() || s.revealed) return;
    s.revealed = true;
    store.SetSessionPath(s.dbId, "direct", CommittedCode(s.offer, s.answer, *nonce, s.techNonce));
    out = {{"type", "reveal"}, {"nonce", *nonce}};
  } else if (auto commit = Str(m, "commit", kMaxCodeTokenBytes); commit && !commit->empty()) {
    // The relay opens with a commitment to the agent's key.
    if (!s.agentCommit.empty() || !s.agentKey.empty()) return;
    s.agentCommit = *commit;
    out = {{"type", "relay-key"}, {"commit", *commit}};
  } else {
    // The key follows the technician's (after a commitment), or opens the
    // relay by itself (an agent without commitments).
    auto key = Str(m, "key", kMaxKeyBytes);
    if (!key || key->empty() || !s.agentKey.empty()) return;
    if (!s.agentCommit.empty() && s.techKey.empty()) return;
    s.agentKey = *key;
    if (!s.techKey.empty()) store.SetSessionPath(s.dbId, "relay", RelaySas(s.agentKey, s.techKey));
    out = {{"type", "relay-key"}, {"key", *key}};
  }
  Send(*t->second->peer, out);
}

void Hub::AgentEnd(Agent& a, const Json& m) {
  using S = Agent::State;
  if (a.state == S::InSession || a.state == S::ConsentPending) {
    const bool lost = StrOr(m, "reason", 32) == "connection-lost";
    if (a.state == S::ConsentPending) WithdrawRequest(a, "cancelled");
    EndSession(a.sessionId, "", lost ? "connection-lost" : "agent-ended", lost ? "connection-lost" : "agent-ended");
  } else if (a.state == S::Registered) {
    WithdrawRequest(a, "cancelled");
  }
}

void Hub::EndSession(Id sessionId, const std::string& agentReason, const std::string& techReason,
                     const std::string& record) {
  auto it = sessions.find(sessionId);
  if (it == sessions.end()) return;
  Session& s = *it->second;
  if (auto a = agents.find(s.agent); a != agents.end()) {
    Agent& agent = *a->second;
    if (!agentReason.empty()) Send(*agent.peer, {{"type", "ended"}, {"reason", agentReason}});
    agent.sessionId = 0;
    agent.state = Agent::State::Registered;
    // A request whose consent never came is over too.
    WithdrawRequest(agent, "cancelled");
  }
  if (auto t = techs.find(s.tech); t != techs.end()) {
    if (!techReason.empty()) Send(*t->second->peer, {{"type", "ended"}, {"reason", techReason}});
    t->second->sessionId = 0;
  }
  store.EndSession(s.dbId, record, NowUnix());
  sessions.erase(it);
}

// ---- technicians

Hub::Deferred Hub::TechText(Tech& t, const Json& m) {
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (!t.technicianId) {
    if (type == "login") return TechLogin(t, m);
    if (type == "resume") {
      TechResume(t, m);
      return {};
    }
    TechError(t, "not-logged-in");
    return {};
  }
  if (type == "logout") {
    store.RevokeToken(t.tokenHash);
    if (t.sessionId) EndSession(t.sessionId, "technician-ended", "technician-ended", "technician-ended");
    t.technicianId = 0;
    Send(*t.peer, {{"type", "logged-out"}});
    t.peer->Close();
  } else if (type == "connect") {
    TechConnect(t, m);
  } else if (type == "cancel" || type == "end") {
    auto s = sessions.find(t.sessionId);
    if (s == sessions.end()) {
      TechError(t, "not-in-session");
    } else {
      const bool cancel = !s->second->active;
      const char* reason = cancel ? (type == "cancel" ? "cancelled" : "technician-ended") : "technician-ended";
      EndSession(t.sessionId, "technician-ended", reason, cancel ? "cancelled" : "technician-ended");
    }
  } else if (type == "answer" || type == "ice" || type == "relay-key") {
    TechSessionMessage(t, type, m);
  } else if (type == "login" || type == "resume") {
    TechError(t, "already-logged-in");
  } else {
    TechError(t, "bad-message");
  }
  return {};
}

Hub::Deferred Hub::TechLogin(Tech& t, const Json& m) {
  auto name = Str(m, "name", 64);
  auto password = Str(m, "password", 256);
  if (!name || !password || password->empty() || t.loginPending) {
    TechError(t, "bad-message");
    return {};
  }
  std::string lower = Lower(Trim(*name));
  if (!ValidTechnicianName(lower)) {
    // Counted like a wrong password, so names cannot be probed cheaply.
    loginByAddress.Fail(t.address, NowMs());
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-credentials"}});
    return {};
  }
  int64_t now = NowMs();
  int locked = std::max(loginByName.LockedFor(lower, now), loginByAddress.LockedFor(t.address, now));
  if (locked) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return {};
  }
  t.loginPending = true;
  Id id = t.id;
  std::string pw = *password;
  auto work = [this, id, lower, pw]() {
    auto row = store.FindTechnician(lower);
    static const std::string dummy = HashPassword("no such technician").value_or("");
    bool ok = hooks.verifyPassword(pw, row ? row->passwordHash : dummy) && row.has_value();
    std::lock_guard lock(mutex);
    FinishLogin(id, lower, row, ok);
  };
  return [this, work]() {
    if (hooks.runBlocking)
      hooks.runBlocking(work);
    else
      work();
  };
}

void Hub::FinishLogin(Id id, const std::string& name, std::optional<TechnicianRow> row, bool passwordOk) {
  auto it = techs.find(id);
  if (it == techs.end()) return;
  Tech& t = *it->second;
  t.loginPending = false;
  int64_t now = NowMs();
  if (!passwordOk) {
    loginByName.Fail(name, now);
    loginByAddress.Fail(t.address, now);
    ServerLog("login: failed for " + LogSafe(name) + " from " + t.address);
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-credentials"}});
    return;
  }
  if (row->disabled) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "disabled"}});
    return;
  }
  loginByName.Succeed(name);
  auto raw = SecureRandomBytes(32);
  if (!raw) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "server-error"}});
    return;
  }
  std::string token = Base64Url(*raw);
  int64_t expiresAt = NowUnix() + config.tokenTtlSeconds;
  store.AddToken(Sha256Hex(token), row->id, expiresAt);
  ServerLog("login: " + LogSafe(name) + " from " + t.address);
  LoggedIn(t, row->id, row->name, row->displayName, token, expiresAt);
}

void Hub::TechResume(Tech& t, const Json& m) {
  auto token = Str(m, "token", 128);
  int64_t now = NowMs();
  if (int locked = loginByAddress.LockedFor(t.address, now)) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return;
  }
  std::string hash = token ? Sha256Hex(*token) : std::string{};
  auto found = token ? store.FindToken(hash, NowUnix()) : std::nullopt;
  auto row = found ? store.TechnicianById(found->first) : std::nullopt;
  if (!row || row->disabled) {
    loginByAddress.Fail(t.address, now);
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-token"}});
    return;
  }
  LoggedIn(t, row->id, row->name, row->displayName, *token, found->second);
}

void Hub::LoggedIn(Tech& t, int64_t technicianId, const std::string& name, const std::string& displayName,
                   const std::string& token, int64_t expiresAt) {
  t.technicianId = technicianId;
  t.name = name;
  t.displayName = displayName.empty() ? name : displayName;
  t.tokenHash = Sha256Hex(token);
  Send(*t.peer, {{"type", "login-ok"},
                 {"name", t.name},
                 {"displayName", t.displayName},
                 {"token", token},
                 {"expiresAt", expiresAt}});
  Send(*t.peer, QueueMessage());
}

void Hub::TechConnect(Tech& t, const Json& m) {
  if (t.sessionId) {
    Send(*t.peer, {{"type", "connect-failed"}, {"reason", "already-connecting"}});
    return;
  }
  auto fail = [&](const char* reason) { Send(*t.peer, {{"type", "connect-failed"}, {"reason", reason}}); };
  auto no = m.find("requestNo");
  if (no != m.end()) {
    if (!no->is_number_integer()) return fail("bad-message");
    auto q = queue.find(no->get<int64_t>());
    if (q == queue.end()) return fail("not-found");
    auto a = agents.find(q->second);
    if (a == agents.end()) return fail("not-found");
    if (a->second->state != Agent::State::Registered) return fail("busy");
    StartConnect(t, *a->second);
    return;
  }
  auto typed = Str(m, "code", 32);
  auto password = Str(m, "password", 32);
  if (!typed || !password) return fail("bad-message");
  int64_t now = NowMs();
  const std::string techKey = std::to_string(t.technicianId);
  int locked = std::max(codeByTechnician.LockedFor(techKey, now), codeByAddress.LockedFor(t.address, now));
  if (locked) {
    Send(*t.peer, {{"type", "connect-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return;
  }
  auto code = NormaliseCode(*typed);
  auto owner = code ? codes.Owner(*code) : std::nullopt;
  auto a = owner ? agents.find(*owner) : agents.end();
  if (a == agents.end() || !a->second->code || !ConstantTimeEqual(a->second->code->password, *password)) {
    codeByTechnician.Fail(techKey, now);
    codeByAddress.Fail(t.address, now);
    if (a != agents.end() && ++a->second->wrongPasswords >= config.wrongPasswordsPerCode &&
        a->second->state == Agent::State::Registered) {
      ServerLog("codes: a code was retired after wrong passwords from " + t.address);
      RetireCode(*a->second, true);
    }
    return fail("bad-code");
  }
  if (a->second->state != Agent::State::Registered) return fail("busy");
  StartConnect(t, *a->second);
}

Hub::Json Hub::IceServers(const std::string& name) {
  Json list = Json::array();
  if (!config.stunUrls.empty()) list.push_back({{"urls", config.stunUrls}});
  if (!config.turnUrls.empty()) {
    auto e = TurnCredentials(config.turnUrls, config.turnSecret, name, NowUnix() + config.turnTtlSeconds);
    list.push_back({{"urls", e.urls}, {"username", e.username}, {"credential", e.credential}});
  }
  return list;
}

void Hub::StartConnect(Tech& t, Agent& a) {
  auto s = std::make_unique<Session>();
  s->id = nextId++;
  s->agent = a.id;
  s->tech = t.id;
  s->requestId = a.requestId;
  s->startedMs = NowMs();
  s->dbId = store.AddSession(t.technicianId, a.computerId, a.requestId, NowUnix());
  a.state = Agent::State::ConsentPending;
  a.sessionId = s->id;
  t.sessionId = s->id;
  if (a.requestId && queue.erase(a.requestId)) queueDirty = true;
  Json ice = IceServers("s" + std::to_string(s->dbId));
  Json request = {{"type", "connect-request"}, {"technician", t.displayName}, {"iceServers", ice}};
  if (a.requestId) request["requestNo"] = a.requestId;
  Send(*a.peer, request);
  Json connecting = {{"type", "connecting"},         {"sessionId", "s-" + std::to_string(s->dbId)},
                     {"clinicId", a.clinicId},       {"clinicName", a.clinicName},
                     {"machineName", a.machineName}, {"windowsUser", a.windowsUser},
                     {"userName", a.userName},       {"consentSeconds", 60},
                     {"iceServers", ice}};
  if (a.requestId) connecting["requestNo"] = a.requestId;
  Send(*t.peer, connecting);
  ServerLog("session: " + LogSafe(t.name) + " asks " + LogSafe(a.clinicId) + "/" + LogSafe(a.machineName));
  sessions.emplace(s->id, std::move(s));
}

void Hub::TechSessionMessage(Tech& t, const std::string& type, const Json& m) {
  auto it = sessions.find(t.sessionId);
  if (it == sessions.end() || !it->second->active) return TechError(t, "not-in-session");
  Session& s = *it->second;
  auto a = agents.find(s.agent);
  if (a == agents.end()) return;
  Json out;
  if (type == "answer") {
    auto sdp = Str(m, "sdp", kMaxSdpBytes);
    if (!sdp) return TechError(t, "bad-message");
    if (s.answered || s.offer.empty()) return;
    s.answered = true;
    s.answer = *sdp;
    out = {{"type", "answer"}, {"sdp", *sdp}};
    if (auto nonce = Str(m, "nonce", kMaxCodeTokenBytes); nonce && !nonce->empty()) {
      s.techNonce = *nonce;
      out["nonce"] = *nonce;
    }
    // With a commitment the code is known only at the reveal.
    store.SetSessionPath(s.dbId, "direct", s.offerCommit.empty() ? FingerprintCode(s.offer, *sdp) : "------");
  } else if (type == "ice") {
    auto candidate = Str(m, "candidate", kMaxCandidateBytes);
    auto mid = Str(m, "sdpMid", kMaxMidBytes);
    if (!candidate) return TechError(t, "bad-message");
    if (candidate->empty()) return;
    out = {{"type", "ice"}, {"candidate", *candidate}, {"sdpMid", mid.value_or("0")}};
  } else {
    auto key = Str(m, "key", kMaxKeyBytes);
    if (!key || key->empty()) return TechError(t, "bad-message");
    // The agent opens the relay; an early or second key is dropped.
    if ((s.agentKey.empty() && s.agentCommit.empty()) || !s.techKey.empty()) return;
    s.techKey = *key;
    // After a commitment the SAS is known at the agent's reveal.
    if (!s.agentKey.empty()) store.SetSessionPath(s.dbId, "relay", RelaySas(s.agentKey, s.techKey));
    out = {{"type", "relay-key"}, {"key", *key}};
  }
  Send(*a->second->peer, out);
}

// ---- queue, time

Hub::Json Hub::QueueMessage() {
  Json list = Json::array();
  const int64_t now = NowUnix();
  for (const auto& [requestId, agentId] : queue) {
    if (list.size() >= kMaxQueueEntries) break;
    auto it = agents.find(agentId);
    if (it == agents.end()) continue;
    const Agent& a = *it->second;
    list.push_back({{"requestNo", requestId},
                    {"clinicId", a.clinicId},
                    {"clinicName", a.clinicName},
                    {"machineName", a.machineName},
                    {"windowsUser", a.windowsUser},
                    {"userName", a.userName},
                    {"problem", a.problem},
                    {"filedAt", a.filedAt},
                    {"waitingSeconds", std::max<int64_t>(0, now - a.filedAt)},
                    {"mouse", a.mouse},
                    {"keyboard", a.keyboard},
                    {"admin", a.admin}});
  }
  return {{"type", "queue"}, {"serverTime", now}, {"requests", list}};
}

void Hub::QueueChanged() {
  queueDirty = false;
  std::string text;
  for (auto& [id, t] : techs) {
    if (!t->technicianId) continue;
    if (text.empty()) text = QueueMessage().dump(-1, ' ', false, json::error_handler_t::replace);
    t->peer->SendText(text);
  }
}

void Hub::Tick() {
  std::lock_guard lock(mutex);
  const int64_t now = NowMs();
  const int64_t codeTtl = int64_t{config.codeTtlSeconds} * 1000;
  for (auto& [id, a] : agents) {
    if (a->state == Agent::State::Registered && a->code && now - a->codeIssuedMs >= codeTtl) RetireCode(*a, true);
  }
  const int64_t consentTimeout = int64_t{config.consentTimeoutSeconds} * 1000;
  std::vector<Id> overdue;
  for (auto& [id, s] : sessions)
    if (!s->active && now - s->startedMs >= consentTimeout) overdue.push_back(id);
  for (Id id : overdue) {
    auto& s = *sessions[id];
    if (auto t = techs.find(s.tech); t != techs.end()) {
      Send(*t->second->peer, {{"type", "consent"}, {"result", "timeout"}});
      t->second->sessionId = 0;
    }
    if (auto a = agents.find(s.agent); a != agents.end()) WithdrawRequest(*a->second, "timeout");
    store.SetSessionConsent(s.dbId, "timeout");
    EndSession(id, "consent-timeout", "", "consent-timeout");
  }
  const int64_t loginTimeout = int64_t{config.loginTimeoutSeconds} * 1000;
  // A socket that never says who it is holds a connection slot for nothing.
  for (auto& [id, a] : agents)
    if (a->state == Agent::State::New && now - a->openedMs >= loginTimeout) {
      a->openedMs = now;
      a->peer->Close();
    }
  for (auto& [id, t] : techs)
    if (!t->technicianId && !t->loginPending && now - t->openedMs >= loginTimeout) {
      t->openedMs = now;  // one close is enough
      t->peer->Close();
    }
  if (now - lastPruneMs > 60000) {
    lastPruneMs = now;
    loginByName.Prune(now);
    loginByAddress.Prune(now);
    codeByTechnician.Prune(now);
    codeByAddress.Prune(now);
    store.PruneTokens(NowUnix());
  }
  if (queueDirty) QueueChanged();
}

void Hub::Shutdown() {
  std::lock_guard lock(mutex);
  stopping = true;
  std::vector<Id> ids;
  for (auto& [id, s] : sessions) ids.push_back(id);
  for (Id id : ids) EndSession(id, "server-shutdown", "server-shutdown", "server-shutdown");
  for (auto& [id, a] : agents) a->peer->Close();
  for (auto& [id, t] : techs) t->peer->Close();
}

Hub::Stats Hub::GetStats() {
  std::lock_guard lock(mutex);
  return Stats{agents.size(), techs.size(), sessions.size(), queue.size()};
}

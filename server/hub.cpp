#include "server/hub.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <cstdio>
#include <mutex>

#include "server/crypto_util.h"
#include "server/log.h"
#include "server/store.h"
#include "common/fingerprint_code.h"
#include "common/relay_sas.h"
#include "common/text.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxSdpBytes = 65536;
constexpr size_t kMaxCandidateBytes = 1024;
constexpr size_t kMaxMidBytes = 32;
constexpr size_t kMaxKeyBytes = 256;
constexpr int kMaxBadMessages = 20;
constexpr int64_t kMessageRate = 50;    // per second
constexpr int64_t kMessageBurst = 200;
constexpr int64_t kAccountCheckMs = 2000;
constexpr int64_t kMaxNameDelayMs = 30000;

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

// What agents keep: 22 to 128 characters of base64url (16 random bytes at
// least).
bool ValidComputerSecret(const std::string& s) {
  if (s.size() < 22 || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool ValidClinicId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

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
  bool mouse = false, keyboard = false, admin = false;
  bool verified = false;  // registered with the secret its computer is pinned to
  Id sessionId = 0;
  int64_t tokens = kMessageBurst, tokensMs = 0;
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
  int64_t iceSentMs = 0;  // when both sides last got TURN credentials
};

Hub::Hub(ServerConfig cfg, Store& st, HubHooks h)
    : config(std::move(cfg)),
      store(st),
      hooks(std::move(h)),
      loginByName(config.loginFailuresPerName, config.failureWindowSeconds, kMaxNameDelayMs),
      loginByAddress(config.loginFailuresPerAddress, config.failureWindowSeconds, config.lockSeconds),
      codeByTechnician(config.codeFailuresPerTechnician, config.failureWindowSeconds, config.lockSeconds),
      codeByAddress(config.codeFailuresPerAddress, config.failureWindowSeconds, config.lockSeconds) {
  if (!hooks.verifyPassword) hooks.verifyPassword = [](const std::string& p, const std::string& s) {
    return VerifyPassword(p, s);
  };
  std::tie(lastRequestId, lastSessionId) = store.MaxIds();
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
  // Parsed on the connection's thread, before the lock.
  json m = json::parse(text, nullptr, false);
  const bool valid = m.is_object() && m.contains("type") && m["type"].is_string();
  Deferred after;
  {
    std::lock_guard lock(mutex);
    if (auto it = agents.find(id); it != agents.end()) {
      Agent& a = *it->second;
      if (!TakeToken(a.tokens, a.tokensMs)) {
        if (!a.overRate) ServerLog("agent: over the message rate, closed, from " + a.address);
        a.overRate = true;
        a.peer->Close(CloseCode::kPolicy, "rate-limited");
      } else if (valid) {
        // The agent drops what it does not understand; so do we.
        AgentText(a, m);
      }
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
  FlushInline();
  if (after) after();
}

void Hub::TechError(Tech& t, const char* reason) {
  Send(*t.peer, {{"type", "error"}, {"reason", reason}});
  if (++t.badMessages > kMaxBadMessages) t.peer->Close(CloseCode::kPolicy, "too-many-errors");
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
  {
    std::lock_guard lock(mutex);
    ClosedLocked(id);
  }
  FlushInline();
}

void Hub::ClosedLocked(Id id) {
  if (auto it = agents.find(id); it != agents.end()) {
    Agent& a = *it->second;
    if (a.sessionId) EndSession(a.sessionId, "", "agent-disconnected", "agent-disconnected");
    WithdrawRequest(a, "abandoned");
    if (a.code) codes.Release(a.code->code);
    if (a.computerId) Write([this, computerId = a.computerId, now = NowUnix()] { store.ComputerSeen(computerId, now); });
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
  } else if (type == "offer" || type == "ice" || type == "relay-key") {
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
  auto secret = Str(m, "computerSecret", 128);
  if (!clinicId || !ValidClinicId(*clinicId) || !clinicName || !machine || machine->empty() || !user || !version ||
      (m.contains("userName") && !userName) ||
      (m.contains("computerSecret") && (!secret || !ValidComputerSecret(*secret)))) {
    Send(*a.peer, {{"type", "error"}, {"reason", "bad-hello"}});
    return;
  }
  a.clinicId = *clinicId;
  a.clinicName = TrimWhiteSpace(*clinicName);
  a.machineName = TrimWhiteSpace(*machine);
  a.windowsUser = TrimWhiteSpace(*user);
  a.userName = TrimWhiteSpace(userName.value_or(""));
  a.version = *version;
  a.mouse = Bool(m, "mouse");
  a.keyboard = Bool(m, "keyboard");
  a.admin = Bool(m, "admin");
  a.state = Agent::State::Registering;
  // The computer's row comes from the writer; the code once it is there.
  Write([this, id = a.id, clinicId = a.clinicId, clinicName = a.clinicName, machine = a.machineName,
         user = a.windowsUser, userName = a.userName, version = a.version, now = NowUnix(),
         secretHash = secret ? Sha256Hex(*secret) : std::string{}] {
    auto reg = store.RegisterComputer(clinicId, clinicName, machine, user, userName, version, secretHash, now);
    std::lock_guard lock(mutex);
    auto it = agents.find(id);
    if (it == agents.end()) return;
    Agent& agent = *it->second;
    if (reg.refused) {
      // Someone else's computer, or a reinstalled agent: an administrator
      // releases it (admin release-computer).
      ServerLog("agent: " + LogSafe(clinicId) + "/" + LogSafe(machine) + " refused from " + agent.address +
                ": the computer is pinned to another secret");
      agent.state = Agent::State::New;
      Send(*agent.peer, {{"type", "error"}, {"reason", "computer-mismatch"}});
      return;
    }
    agent.computerId = reg.id;
    agent.verified = reg.verified;
    if (!reg.id || !IssueCode(agent)) {
      agent.state = Agent::State::New;
      Send(*agent.peer, {{"type", "error"}, {"reason", "server-error"}});
      return;
    }
    agent.state = Agent::State::Registered;
    Send(*agent.peer, {{"type", "code"}, {"code", agent.code->code}, {"password", agent.code->password}});
  });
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
  std::string text = problem ? TrimWhiteSpace(*problem) : std::string{};
  if (text.empty()) {
    Send(*a.peer, {{"type", "error"}, {"reason", problem ? "empty-problem" : "problem-too-long"}});
    return;
  }
  WithdrawRequest(a, "replaced");
  // A flood from a few addresses (or under one clinic's name) stays small.
  if (openByAddress[a.address] >= config.openRequestsPerAddress ||
      openByClinic[a.clinicId] >= config.openRequestsPerClinic) {
    Send(*a.peer, {{"type", "error"}, {"reason", "too-many-requests"}});
    return;
  }
  int64_t now = NowUnix();
  a.requestId = ++lastRequestId;
  Write([this, id = a.id, requestId = a.requestId, computerId = a.computerId, text, now] {
    if (store.AddRequestWithId(requestId, computerId, text, now)) return;
    // Not stored: not in the queue either.
    std::lock_guard lock(mutex);
    auto it = agents.find(id);
    if (it == agents.end() || it->second->requestId != requestId) return;
    Unqueue(*it->second);
    it->second->requestId = 0;
    it->second->problem.clear();
    Send(*it->second->peer, {{"type", "error"}, {"reason", "server-error"}});
    if (queueDirty) QueueChanged();
  });
  a.problem = std::move(text);
  a.filedAt = now;
  a.mouse = Bool(m, "mouse");
  a.keyboard = Bool(m, "keyboard");
  a.admin = Bool(m, "admin");
  queue[a.requestId] = a.id;
  ++openByAddress[a.address];
  ++openByClinic[a.clinicId];
  queueDirty = true;
}

void Hub::Unqueue(Agent& a) {
  if (!a.requestId || !queue.erase(a.requestId)) return;
  queueDirty = true;
  auto drop = [](std::unordered_map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
  };
  drop(openByAddress, a.address);
  drop(openByClinic, a.clinicId);
}

void Hub::WithdrawRequest(Agent& a, const std::string& outcome) {
  if (!a.requestId) return;
  Unqueue(a);
  Write([this, requestId = a.requestId, outcome, now = NowUnix()] { store.CloseRequest(requestId, outcome, now); });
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
    Write([this, dbId = s.dbId] { store.SetSessionConsent(dbId, "accepted"); });
    WithdrawRequest(a, "served");
    Json ice = IceServers("s" + std::to_string(s.dbId), true);
    s.iceSentMs = NowMs();
    Send(*a.peer, {{"type", "ice-servers"}, {"iceServers", ice}});
    if (t != techs.end())
      Send(*t->second->peer, {{"type", "consent"},
                              {"result", "accepted"},
                              {"mouse", a.mouse},
                              {"keyboard", a.keyboard},
                              {"admin", a.admin},
                              {"iceServers", ice}});
    return;
  }
  const bool timeout = StrOr(m, "reason", 32) == "timeout";
  const char* result = timeout ? "timeout" : "denied";
  Write([this, dbId = s.dbId, result = std::string(result), timeout, now = NowUnix()] {
    store.SetSessionConsent(dbId, result);
    store.EndSession(dbId, timeout ? "consent-timeout" : "consent-denied", now);
  });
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
  } else if (type == "ice") {
    auto candidate = Str(m, "candidate", kMaxCandidateBytes);
    auto mid = Str(m, "sdpMid", kMaxMidBytes);
    if (!candidate || candidate->empty()) return;
    out = {{"type", "ice"}, {"candidate", *candidate}, {"sdpMid", mid.value_or("0")}, {"sdpMLineIndex", 0}};
  } else {
    auto key = Str(m, "key", kMaxKeyBytes);
    if (!key || key->empty() || !s.agentKey.empty()) return;
    s.agentKey = *key;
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
  Write([this, dbId = s.dbId, record, now = NowUnix()] { store.EndSession(dbId, record, now); });
  sessions.erase(it);
}

// ---- technicians

Hub::Deferred Hub::TechText(Tech& t, const Json& m) {
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (!t.technicianId) {
    if (type == "login") return TechLogin(t, m);
    if (type == "resume") return TechResume(t, m);
    TechError(t, "not-logged-in");
    return {};
  }
  if (type == "logout") {
    Write([this, hash = t.tokenHash] { store.RevokeToken(hash); });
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
  std::string lower = NameKey(TrimWhiteSpace(*name));
  const int64_t now = NowMs();
  // Counted as failed from here until the check says otherwise: attempts
  // sent at once cannot overtake the address's limit.
  if (!loginByAddress.Begin(t.address, now)) {
    int locked = std::max(1, loginByAddress.LockedFor(t.address, now));
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return {};
  }
  if (!ValidTechnicianName(lower)) {
    // Counted like a wrong password, so names cannot be probed cheaply.
    loginByAddress.End(t.address, true, now);
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-credentials"}});
    return {};
  }
  // A name under attack is slowed, never locked: its owner still gets in.
  const int64_t wait = loginByName.Begin(lower, now);
  t.loginPending = true;
  Id id = t.id;
  std::string pw = *password, address = t.address;
  auto work = [this, id, lower, pw, address]() {
    auto row = store.FindTechnician(lower);
    static const std::string dummy = HashPassword("no such technician").value_or("");
    bool ok = hooks.verifyPassword(pw, row ? row->passwordHash : dummy) && row.has_value();
    // The token is stored here, away from the lock; a token that was not
    // stored would fail its first resume: no login then.
    NewToken token;
    if (ok && !row->disabled) {
      auto raw = SecureRandomBytes(32);
      token.text = raw ? Base64UrlEncode(*raw) : std::string{};
      token.expiresAt = NowUnix() + config.tokenTtlSeconds;
      token.stored = raw && store.AddToken(Sha256Hex(token.text), row->id, token.expiresAt);
    }
    {
      std::lock_guard lock(mutex);
      FinishLogin(id, lower, address, row, ok, token);
    }
    FlushInline();
  };
  auto run = [this, address, work]() {
    if (hooks.runBlocking)
      hooks.runBlocking(address, work);
    else
      work();
  };
  if (wait > 0) {
    delayedLogins.push_back(DelayedLogin{now + wait, std::move(run)});
    return {};
  }
  return run;
}

void Hub::FinishLogin(Id id, const std::string& name, const std::string& address, std::optional<TechnicianRow> row,
                      bool passwordOk, const NewToken& token) {
  int64_t now = NowMs();
  loginByAddress.End(address, !passwordOk, now);
  loginByName.End(name, !passwordOk);
  auto it = techs.find(id);
  if (it == techs.end()) return;
  Tech& t = *it->second;
  t.loginPending = false;
  if (!passwordOk) {
    ServerLog("login: failed for " + LogSafe(name) + " from " + t.address);
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-credentials"}});
    return;
  }
  if (row->disabled) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "disabled"}});
    return;
  }
  if (!token.stored) {
    ServerLog("login: cannot make a token for " + LogSafe(name));
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "server-error"}});
    return;
  }
  ServerLog("login: " + LogSafe(name) + " from " + t.address);
  LoggedIn(t, *row, token.text, token.expiresAt);
}

Hub::Deferred Hub::TechResume(Tech& t, const Json& m) {
  if (t.loginPending) {
    TechError(t, "bad-message");
    return {};
  }
  auto token = Str(m, "token", 128);
  if (!loginByAddress.Begin(t.address, NowMs())) {
    int locked = std::max(1, loginByAddress.LockedFor(t.address, NowMs()));
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return {};
  }
  t.loginPending = true;
  std::string address = t.address;
  auto work = [this, id = t.id, address, token = token.value_or("")]() {
    auto found = token.empty() ? std::nullopt : store.FindToken(Sha256Hex(token), NowUnix());
    auto row = found ? store.TechnicianById(found->first) : std::nullopt;
    {
      std::lock_guard lock(mutex);
      FinishResume(id, address, token, found ? found->second : 0, row);
    }
    FlushInline();
  };
  return [this, address, work]() {
    if (hooks.runBlocking)
      hooks.runBlocking(address, work);
    else
      work();
  };
}

void Hub::FinishResume(Id id, const std::string& address, const std::string& token, int64_t expiresAt,
                       const std::optional<TechnicianRow>& row) {
  const bool ok = row && !row->disabled;
  loginByAddress.End(address, !ok, NowMs());
  auto it = techs.find(id);
  if (it == techs.end()) return;
  Tech& t = *it->second;
  t.loginPending = false;
  if (!ok) {
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "bad-token"}});
    return;
  }
  LoggedIn(t, *row, token, expiresAt);
}

void Hub::LoggedIn(Tech& t, const TechnicianRow& row, const std::string& token, int64_t expiresAt) {
  t.technicianId = row.id;
  t.name = row.name;
  t.displayName = row.displayName.empty() ? row.name : row.displayName;
  t.passwordHash = row.passwordHash;
  t.tokenHash = Sha256Hex(token);
  Send(*t.peer, {{"type", "login-ok"},
                 {"name", t.name},
                 {"displayName", t.displayName},
                 {"token", token},
                 {"expiresAt", expiresAt}});
  t.peer->SendSnapshot(QueueMessage().dump(-1, ' ', false, json::error_handler_t::replace));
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

Hub::Json Hub::IceServers(const std::string& name, bool withTurn) {
  Json list = Json::array();
  if (!config.stunUrls.empty()) list.push_back({{"urls", config.stunUrls}});
  if (withTurn && !config.turnUrls.empty()) {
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
  s->dbId = ++lastSessionId;
  Write([this, sessionId = s->id, dbId = s->dbId, technicianId = t.technicianId, computerId = a.computerId,
         requestId = a.requestId, now = NowUnix()] {
    if (store.AddSessionWithId(dbId, technicianId, computerId, requestId, now)) return;
    // Not recorded: it does not go on.
    ServerLog("session: cannot record a session");
    std::lock_guard lock(mutex);
    EndSession(sessionId, "server-error", "server-error", "server-error");
    if (queueDirty) QueueChanged();
  });
  a.state = Agent::State::ConsentPending;
  a.sessionId = s->id;
  t.sessionId = s->id;
  Unqueue(a);
  // TURN only once the user has said yes: before, STUN alone.
  Json ice = IceServers("", false);
  Json request = {{"type", "connect-request"},
                  {"technician", t.displayName},
                  {"iceServers", ice},
                  {"iceServersAtConsent", true}};
  if (a.requestId) request["requestNo"] = a.requestId;
  Send(*a.peer, request);
  Json connecting = {{"type", "connecting"},         {"sessionId", "s-" + std::to_string(s->dbId)},
                     {"clinicId", a.clinicId},       {"clinicName", a.clinicName},
                     {"machineName", a.machineName}, {"windowsUser", a.windowsUser},
                     {"userName", a.userName},       {"consentSeconds", 60},
                     {"verified", a.verified},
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
    Write([this, dbId = s.dbId, code = FingerprintCode(s.offer, *sdp)] { store.SetSessionPath(dbId, "direct", code); });
    out = {{"type", "answer"}, {"sdp", *sdp}};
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
    if (s.agentKey.empty() || !s.techKey.empty()) return;
    s.techKey = *key;
    std::string sas = RelaySas(s.agentKey, s.techKey);
    Write([this, dbId = s.dbId, sas] { store.SetSessionPath(dbId, "relay", sas); });
    out = {{"type", "relay-key"}, {"key", *key}};
  }
  Send(*a->second->peer, out);
}

// ---- queue, time

// Beyond the entries shown, a fair pick: every clinic's oldest request, then
// every clinic's second oldest, and so on; shown oldest first.
std::vector<std::pair<int64_t, const Hub::Agent*>> Hub::ShownRequests() {
  std::vector<std::pair<int64_t, const Agent*>> shown;
  std::vector<std::tuple<int, int64_t, const Agent*>> ranked;
  std::unordered_map<std::string, int> rank;
  for (const auto& [requestId, agentId] : queue) {
    auto it = agents.find(agentId);
    if (it == agents.end()) continue;
    ranked.emplace_back(rank[it->second->clinicId]++, requestId, it->second.get());
  }
  if (ranked.size() > kMaxQueueEntries) {
    std::nth_element(ranked.begin(), ranked.begin() + kMaxQueueEntries, ranked.end());
    ranked.resize(kMaxQueueEntries);
  }
  for (const auto& [r, requestId, agent] : ranked) shown.emplace_back(requestId, agent);
  std::sort(shown.begin(), shown.end());
  return shown;
}

Hub::Json Hub::QueueMessage() {
  Json list = Json::array();
  const int64_t now = NowUnix();
  for (const auto& [requestId, agent] : ShownRequests()) {
    const Agent& a = *agent;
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
                    {"admin", a.admin},
                    {"verified", a.verified}});
  }
  return {{"type", "queue"}, {"serverTime", now}, {"requests", list}};
}

void Hub::QueueChanged() {
  queueDirty = false;
  std::string text;
  for (auto& [id, t] : techs) {
    if (!t->technicianId) continue;
    if (text.empty()) text = QueueMessage().dump(-1, ' ', false, json::error_handler_t::replace);
    t->peer->SendSnapshot(text);
  }
}

void Hub::Tick() {
  std::vector<Deferred> due;
  {
    std::lock_guard lock(mutex);
    TickLocked(due);
  }
  FlushInline();
  for (auto& d : due) d();
}

void Hub::TickLocked(std::vector<Deferred>& due) {
  const int64_t now = NowMs();
  for (auto it = delayedLogins.begin(); it != delayedLogins.end();) {
    if (it->atMs > now) {
      ++it;
      continue;
    }
    due.push_back(std::move(it->run));
    it = delayedLogins.erase(it);
  }
  if (now - lastAccountCheckMs >= kAccountCheckMs) {
    lastAccountCheckMs = now;
    if (auto check = CheckAccounts()) due.push_back(std::move(check));
  }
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
    Write([this, dbId = s.dbId] { store.SetSessionConsent(dbId, "timeout"); });
    EndSession(id, "consent-timeout", "", "consent-timeout");
  }
  // TURN credentials outlive the session's expected length only by renewal.
  const int64_t renewMs = int64_t{config.turnTtlSeconds} * 500;
  if (!config.turnUrls.empty())
    for (auto& [id, s] : sessions) {
      if (!s->active || now - s->iceSentMs < renewMs) continue;
      s->iceSentMs = now;
      Json m = {{"type", "ice-servers"}, {"iceServers", IceServers("s" + std::to_string(s->dbId), true)}};
      if (auto a = agents.find(s->agent); a != agents.end()) Send(*a->second->peer, m);
      if (auto t = techs.find(s->tech); t != techs.end()) Send(*t->second->peer, m);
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
    Write([this, now = NowUnix()] { store.PruneTokens(now); });
  }
  if (queueDirty) QueueChanged();
}

// Logged-in sockets whose account was disabled or got a new password (by
// the admin commands, another process) end: read away from the lock.
Hub::Deferred Hub::CheckAccounts() {
  std::vector<std::pair<Id, std::pair<int64_t, std::string>>> logged;
  for (auto& [id, t] : techs)
    if (t->technicianId) logged.push_back({id, {t->technicianId, t->passwordHash}});
  if (logged.empty()) return {};
  auto work = [this, logged = std::move(logged)]() {
    std::vector<Id> ended;
    for (const auto& [id, account] : logged) {
      auto row = store.TechnicianById(account.first);
      if (!row || row->disabled || row->passwordHash != account.second) ended.push_back(id);
    }
    if (ended.empty()) return;
    std::unique_lock lock(mutex);
    for (Id id : ended) {
      auto it = techs.find(id);
      if (it == techs.end() || !it->second->technicianId) continue;
      Tech& t = *it->second;
      ServerLog("login: " + LogSafe(t.name) + " ended, the account changed");
      if (t.sessionId) EndSession(t.sessionId, "technician-ended", "account-changed", "account-changed");
      t.technicianId = 0;
      Send(*t.peer, {{"type", "logged-out"}, {"reason", "account-changed"}});
      t.peer->Close();
    }
    if (queueDirty) QueueChanged();
    lock.unlock();
    FlushInline();
  };
  return [this, work]() {
    if (hooks.runBlocking)
      hooks.runBlocking("", work);
    else
      work();
  };
}

void Hub::Shutdown() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    std::vector<Id> ids;
    for (auto& [id, s] : sessions) ids.push_back(id);
    for (Id id : ids) EndSession(id, "server-shutdown", "server-shutdown", "server-shutdown");
    for (auto& [id, a] : agents) a->peer->Close();
    for (auto& [id, t] : techs) t->peer->Close();
  }
  FlushInline();
}

void Hub::Write(std::function<void()> job) {
  if (hooks.runWrite)
    hooks.runWrite(std::move(job));
  else
    inlineWrites.push_back(std::move(job));
}

void Hub::FlushInline() {
  for (;;) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      jobs.swap(inlineWrites);
    }
    if (jobs.empty()) return;
    for (auto& job : jobs) job();
  }
}

bool Hub::Empty() {
  std::lock_guard lock(mutex);
  return agents.empty() && techs.empty();
}

Hub::Stats Hub::GetStats() {
  std::lock_guard lock(mutex);
  return Stats{agents.size(), techs.size(), sessions.size(), queue.size()};
}

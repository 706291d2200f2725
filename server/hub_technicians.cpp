// The technicians' side of the protocol: login and resume, connecting by
// request or code, the session messages a technician sends, accounts that
// change under an open login.
#include <algorithm>
#include <mutex>

#include "common/fingerprint_code.h"
#include "common/relay_sas.h"
#include "common/text.h"
#include "server/codes.h"

#include "server/crypto_util.h"
#include "server/hub_parts.h"
#include "server/log.h"
#include "server/store.h"

using nlohmann::json;
using namespace hub_detail;

// Takes technicians through login or resume, into a session and through its messages, and ends
// logins whose account has changed. Login and resume come in two halves: the first counts the
// attempt under the mutex and returns or stores a Deferred, which does the slow check without the
// lock and then takes it for FinishLogin or FinishResume. Those find the technician again by id,
// since the connection may have closed. A nonzero technicianId means logged in, a nonzero
// sessionId in a session. Malformed or misplaced messages go to TechError, which closes the
// connection once they exceed 20.
void Hub::TechError(Tech& t, const char* reason) {
  Send(*t.peer, {{"type", "error"}, {"reason", reason}});
  if (++t.badMessages > kMaxBadMessages) t.peer->Close(CloseCode::kPolicy, "too-many-errors");
}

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
      // Before consent both cancel and end are recorded as cancelled, and only the reason told to
      // the technician differs; once the session is active, both count as technician-ended.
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
  // Tested before any counter is touched, so this way out needs no matching End. A pending login
  // also blocks a second one on the same connection.
  if (!name || !password || password->empty() || t.loginPending) {
    TechError(t, "bad-message");
    return {};
  }
  std::string lower = NameKey(TrimWhiteSpace(*name));
  const int64_t now = NowMs();
  // Counted as failed from here until the check says otherwise: attempts
  // sent at once cannot overtake the address's limit.
  if (!loginByAddress.Begin(t.address, now)) {
    // At least 1, so the client is not told to retry after 0 seconds. A refused Begin gets no End.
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
  // The work may run after the connection has closed, so it takes copies and the id, never a
  // reference to the Tech.
  std::string pw = *password, address = t.address;
  auto work = [this, id, lower, pw, address]() {
    auto row = store.FindTechnician(lower);
    // Made once and checked when the name is unknown, so that such a login costs a password check
    // too and its timing does not give the name away. The row test after it keeps the dummy from
    // ever letting anyone in.
    static const std::string dummy = HashPassword("no such technician").value_or("");
    bool ok = hooks.verifyPassword(pw, row ? row->passwordHash : dummy) && row.has_value();
    // The token is stored here, away from the lock; a token that was not
    // stored would fail its first resume: no login then.
    NewToken token;
    if (ok && !row->disabled) {
      auto raw = SecureRandomBytes(32);
      token.text = raw ? Base64UrlEncode(*raw) : std::string{};
      token.expiresAt = NowUnix() + config.tokenTtlSeconds;
      // Only the token's hash goes to the database; the text goes to the technician in login-ok.
      // If the random generator fails, stored stays false.
      token.stored = raw && store.AddToken(Sha256Hex(token.text), row->id, token.expiresAt);
    }
    {
      std::lock_guard lock(mutex);
      FinishLogin(id, lower, address, row, ok, token);
    }
    // Outside the block that holds the lock: writes queued in there may take the mutex themselves.
    FlushInline();
  };
  auto run = [this, address, work]() {
    if (hooks.runBlocking)
      hooks.runBlocking(address, work);
    else
      work();
  };
  if (wait > 0) {
    // A slowed login is kept with its due time and not returned: with now at 5000 and a wait of
    // 2000 it is due at 7000. loginPending stays set meanwhile.
    delayedLogins.push_back(DelayedLogin{now + wait, std::move(run)});
    return {};
  }
  return run;
}

// Runs with the mutex held and settles what TechLogin began: both counters, the pending mark and
// the reply.
void Hub::FinishLogin(Id id, const std::string& name, const std::string& address, std::optional<TechnicianRow> row,
                      bool passwordOk, const NewToken& token) {
  int64_t now = NowMs();
  // Before the lookup, so that hanging up early does not spare anyone a failed attempt.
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
  // The row is there whenever the password was right, as the check requires both. That an account
  // is disabled is told only to someone who knows its password.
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
  // A missing or overlong token is treated as an empty one below: it skips the database, but is
  // still counted and answered as a bad token.
  auto token = Str(m, "token", 128);
  if (!loginByAddress.Begin(t.address, NowMs())) {
    int locked = std::max(1, loginByAddress.LockedFor(t.address, NowMs()));
    Send(*t.peer, {{"type", "login-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return {};
  }
  // Set only after Begin has counted the attempt; FinishResume clears it and makes the matching
  // End.
  t.loginPending = true;
  std::string address = t.address;
  auto work = [this, id = t.id, address, token = token.value_or("")]() {
    auto found = token.empty() ? std::nullopt : store.FindToken(Sha256Hex(token), NowUnix());
    auto row = found ? store.TechnicianById(found->first) : std::nullopt;
    {
      std::lock_guard lock(mutex);
      // The expiry of 0 is never sent, because without a row FinishResume refuses before using it.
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
  // An unknown token, a vanished account and a disabled one all end as bad-token and count against
  // the address.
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
  // The technician goes on with the same token and its old expiry: resuming does not extend it.
  LoggedIn(t, *row, token, expiresAt);
}

// The shared end of login and resume. It fills in the Tech, keeping the password hash for
// CheckAccounts and the token's hash for logout.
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
  // Sent to this technician alone and after login-ok, without waiting for the queue to change.
  // queueDirty is left as it is, so the others still get their push.
  t.peer->SendSnapshot(std::make_shared<const std::string>(QueueText()));
}

// Connects by request number or by code and password. A request number needs no password, as the
// technician is logged in; the code path counts failures by technician and by address.
void Hub::TechConnect(Tech& t, const Json& m) {
  if (t.sessionId) {
    Send(*t.peer, {{"type", "connect-failed"}, {"reason", "already-connecting"}});
    return;
  }
  auto fail = [&](const char* reason) { Send(*t.peer, {{"type", "connect-failed"}, {"reason", reason}}); };
  auto no = m.find("requestNo");
  if (no != m.end()) {
    if (!no->is_number_integer()) return fail("bad-message");
    // The queue holds only waiting requests, so one that another technician has already taken is
    // not found.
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
  // The longer lock counts: 30 seconds for the technician and 120 for the address give 120, and 0
  // means neither is locked.
  int locked = std::max(codeByTechnician.LockedFor(techKey, now), codeByAddress.LockedFor(t.address, now));
  if (locked) {
    Send(*t.peer, {{"type", "connect-failed"}, {"reason", "locked"}, {"retryAfterSeconds", locked}});
    return;
  }
  auto code = NormaliseCode(*typed);
  auto owner = code ? codes.Owner(*code) : std::nullopt;
  // A malformed code, or one without an owner, becomes agents.end() and so fails below exactly
  // like a wrong password: same counters, same answer.
  auto a = owner ? agents.find(*owner) : agents.end();
  if (a == agents.end() || !a->second->code || !ConstantTimeEqual(a->second->code->password, *password)) {
    codeByTechnician.Fail(techKey, now);
    codeByAddress.Fail(t.address, now);
    // Counted in every state, but the code is retired only while the agent is Registered, since
    // during a connect the code is part of it. With wrongPasswordsPerCode at 5, the fifth wrong
    // password retires it and the agent is told.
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

// A kind with no URLs configured is left out, so the list may be empty. The TURN credentials are
// made for a time turnTtlSeconds from now.
Hub::Json Hub::IceServers(const std::string& name, bool withTurn) {
  Json list = Json::array();
  if (!config.stunUrls.empty()) list.push_back({{"urls", config.stunUrls}});
  if (withTurn && !config.turnUrls.empty()) {
    auto e = TurnCredentials(config.turnUrls, config.turnSecret, name, NowUnix() + config.turnTtlSeconds);
    list.push_back({{"urls", e.urls}, {"username", e.username}, {"credential", e.credential}});
  }
  return list;
}

// Ties agent, technician and a new session together and asks the user. The caller must have
// checked that the agent is Registered and the technician has no session, because both session ids
// are overwritten here.
void Hub::StartConnect(Tech& t, Agent& a) {
  auto s = std::make_unique<Session>();
  s->id = nextId++;
  s->agent = a.id;
  s->tech = t.id;
  s->requestId = a.requestId;
  s->startedMs = NowMs();
  // Given here so that the messages below can name the session before its row is written. It is
  // not the id that keys the sessions map.
  s->dbId = ++lastSessionId;
  // The writer may run this job at once, but its failure path waits for the mutex, and by then the
  // session is in the map for EndSession to find.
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
  // Only the place in the queue goes. requestId stays on the agent, so the messages below can name
  // the request and the consent can close it.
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
  // Until the user has consented, nothing the technician sends here reaches the agent.
  if (it == sessions.end() || !it->second->active) return TechError(t, "not-in-session");
  Session& s = *it->second;
  auto a = agents.find(s.agent);
  if (a == agents.end()) return;
  Json out;
  if (type == "answer") {
    auto sdp = Str(m, "sdp", kMaxSdpBytes);
    if (!sdp) return TechError(t, "bad-message");
    // A second answer, or one before the offer, is dropped without counting as an error: the code
    // rests on the first pair.
    if (s.answered || s.offer.empty()) return;
    s.answered = true;
    s.answer = *sdp;
    out = {{"type", "answer"}, {"sdp", *sdp}};
    if (auto nonce = Str(m, "nonce", kMaxCodeTokenBytes); nonce && !nonce->empty()) {
      s.techNonce = *nonce;
      out["nonce"] = *nonce;
    }
    // With a commitment the code is known only at the reveal.
    Write([this, dbId = s.dbId, code = s.offerCommit.empty() ? FingerprintCode(s.offer, *sdp) : std::string("------")] {
      store.SetSessionPath(dbId, "direct", code);
    });
  } else if (type == "ice") {
    auto candidate = Str(m, "candidate", kMaxCandidateBytes);
    auto mid = Str(m, "sdpMid", kMaxMidBytes);
    if (!candidate) return TechError(t, "bad-message");
    // An empty candidate is let go quietly, while a missing or overlong one counts as a bad
    // message.
    if (candidate->empty()) return;
    out = {{"type", "ice"}, {"candidate", *candidate}, {"sdpMid", mid.value_or("0")}};
  } else {
    auto key = Str(m, "key", kMaxKeyBytes);
    if (!key || key->empty()) return TechError(t, "bad-message");
    // The agent opens the relay; an early or second key is dropped.
    if ((s.agentKey.empty() && s.agentCommit.empty()) || !s.techKey.empty()) return;
    // Setting this is also what allows an agent that opened with a commitment to send its key.
    s.techKey = *key;
    // After a commitment the SAS is known at the agent's reveal.
    if (!s.agentKey.empty())
      Write([this, dbId = s.dbId, sas = RelaySas(s.agentKey, s.techKey)] { store.SetSessionPath(dbId, "relay", sas); });
    out = {{"type", "relay-key"}, {"key", *key}};
  }
  Send(*a->second->peer, out);
}

// Compares the open logins with their accounts in three steps: copy ids and hashes under the lock,
// read the database without it, then lock again to end those that no longer match.
Hub::Deferred Hub::CheckAccounts() {
  std::vector<std::pair<Id, std::pair<int64_t, std::string>>> logged;
  for (auto& [id, t] : techs)
    if (t->technicianId) logged.push_back({id, {t->technicianId, t->passwordHash}});
  if (logged.empty()) return {};
  auto work = [this, logged = std::move(logged)]() {
    std::vector<Id> ended;
    for (const auto& [id, account] : logged) {
      auto row = store.TechnicianById(account.first);
      // Comparing the hash means that a changed password ends the login as surely as a deleted or
      // disabled account.
      if (!row || row->disabled || row->passwordHash != account.second) ended.push_back(id);
    }
    if (ended.empty()) return;
    std::unique_lock lock(mutex);
    for (Id id : ended) {
      auto it = techs.find(id);
      // The technician may have logged out or gone while the database was read.
      if (it == techs.end() || !it->second->technicianId) continue;
      Tech& t = *it->second;
      ServerLog("login: " + LogSafe(t.name) + " ended, the account changed");
      // The two sides hear different reasons: the agent only that the technician ended it, the
      // technician that the account changed.
      if (t.sessionId) EndSession(t.sessionId, "technician-ended", "account-changed", "account-changed");
      t.technicianId = 0;
      Send(*t.peer, {{"type", "logged-out"}, {"reason", "account-changed"}});
      t.peer->Close();
    }
    // Once after the loop, so several ended logins cost one push.
    if (queueDirty) QueueChanged();
    // FlushInline must run without the lock: a write may take the mutex, which one thread cannot
    // lock twice.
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

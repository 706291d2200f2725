// The agents' side of the protocol: hello, codes, requests, consent and the
// session messages an agent sends.
#include <mutex>

#include "common/fingerprint_code.h"
#include "common/relay_sas.h"
#include "common/text.h"

#include "server/crypto_util.h"
#include "server/hub_parts.h"
#include "server/log.h"
#include "server/store.h"

using nlohmann::json;
using namespace hub_detail;

// Handles what an agent sends, gated by the agent's state: a hello takes it from New through
// Registering to Registered, a technician's connect makes it ConsentPending, and its consent leads
// to InSession or back to Registered. A message that does not fit the state is dropped without a
// reply. Database work goes through Write; its jobs take the mutex themselves when they must touch
// the hub again, and find the agent by id because it may have gone by then. Session messages are
// checked, noted in the Session for the verification code, and passed on to the technician's peer.
void Hub::AgentText(Agent& a, const Json& m) {
  const std::string& type = m["type"].get_ref<const std::string&>();
  using S = Agent::State;
  if (type == "hello") {
    if (a.state == S::New) AgentHello(a, m);
  } else if (type == "new-code") {
    // Never while a technician is being let in: the code is part of that.
    if (a.state == S::Registered) {
      // The old code is given back first, without a code-expired message: the reply with the new
      // code replaces it.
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
  auto secret = Str(m, "computerSecret", 128);
  // Str gives nullopt both for a missing member and for an unusable one, so contains() tells the
  // two apart: a hello without userName passes, one with a userName of 201 bytes is refused.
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
  // Until the job below settles it, a second hello, a request or a new-code finds the wrong state
  // and is dropped.
  a.state = Agent::State::Registering;
  // The computer's row comes from the writer; the code once it is there.
  Write([this, id = a.id, clinicId = a.clinicId, clinicName = a.clinicName, machine = a.machineName,
         user = a.windowsUser, userName = a.userName, version = a.version, now = NowUnix(),
         secretHash = secret ? Sha256Hex(*secret) : std::string{}] {
    auto reg = store.RegisterComputer(clinicId, clinicName, machine, user, userName, version, secretHash, now);
    // Taken only after the database call, so a slow write does not hold up the hub.
    std::lock_guard lock(mutex);
    auto it = agents.find(id);
    if (it == agents.end()) return;
    Agent& agent = *it->second;
    if (reg.refused) {
      // Someone else's computer, or a reinstalled agent: an administrator
      // releases it (admin release-computer).
      ServerLog("agent: " + LogSafe(clinicId) + "/" + LogSafe(machine) + " refused from " + agent.address +
                ": the computer is pinned to another secret");
      // Back to New, so the same connection may send another hello.
      agent.state = Agent::State::New;
      Send(*agent.peer, {{"type", "error"}, {"reason", "computer-mismatch"}});
      return;
    }
    agent.computerId = reg.id;
    agent.verified = reg.verified;
    // The id is tested first, so no code is allocated for an agent whose computer has no row.
    if (!reg.id || !IssueCode(agent)) {
      agent.state = Agent::State::New;
      Send(*agent.peer, {{"type", "error"}, {"reason", "server-error"}});
      return;
    }
    agent.state = Agent::State::Registered;
    Send(*agent.peer, {{"type", "code"}, {"code", agent.code->code}, {"password", agent.code->password}});
  });
}

// Binds a fresh code to the agent's id, which is how TechConnect finds the agent from a typed
// code. The code's age and its wrong passwords start again from here. An earlier code must go
// through RetireCode first, since this overwrites the only record the agent has of it.
bool Hub::IssueCode(Agent& a) {
  a.code = codes.Allocate(a.id);
  a.codeIssuedMs = NowMs();
  a.wrongPasswords = 0;
  if (!a.code) ServerLog("codes: the secure random generator failed");
  return a.code.has_value();
}

// Does nothing without a code, so a repeated call sends no second code-expired. The release comes
// before the reset because it needs the code's text.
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
    // No value stands for a problem that is missing, not a string or over 4000 bytes; a value that
    // trims to nothing is answered as empty.
    Send(*a.peer, {{"type", "error"}, {"reason", problem ? "empty-problem" : "problem-too-long"}});
    return;
  }
  // Must come before the limits are tested, so that replacing one's own request fits: with a limit
  // of 3 and 3 open, one of them this agent's, the count drops to 2 and the new one is let in. If
  // the new one is refused, the old one is withdrawn all the same.
  WithdrawRequest(a, "replaced");
  // A flood from a few addresses (or under one clinic's name) stays small.
  if (openByAddress[a.address] >= config.openRequestsPerAddress ||
      openByClinic[a.clinicId] >= config.openRequestsPerClinic) {
    Send(*a.peer, {{"type", "error"}, {"reason", "too-many-requests"}});
    return;
  }
  int64_t now = NowUnix();
  // Numbered here and not by the database, so the request can be queued before its row is written.
  // Rising numbers also keep the queue map oldest first.
  a.requestId = ++lastRequestId;
  Write([this, id = a.id, requestId = a.requestId, computerId = a.computerId, text, now] {
    if (store.AddRequestWithId(requestId, computerId, text, now)) return;
    // Not stored: not in the queue either.
    std::lock_guard lock(mutex);
    auto it = agents.find(id);
    // The agent may have filed again while the write waited: if request 7 fails after 8 took its
    // place, 8 must stay.
    if (it == agents.end() || it->second->requestId != requestId) return;
    Unqueue(*it->second);
    it->second->requestId = 0;
    it->second->problem.clear();
    it->second->entryText.clear();
    Send(*it->second->peer, {{"type", "error"}, {"reason", "server-error"}});
    // The job runs after the message that filed the request was handled, so it pushes the changed
    // queue itself.
    if (queueDirty) QueueChanged();
  });
  a.problem = std::move(text);
  // Drops the cached entry, so QueueText builds a new one from these values.
  a.entryText.clear();
  a.filedAt = now;
  a.mouse = Bool(m, "mouse");
  a.keyboard = Bool(m, "keyboard");
  a.admin = Bool(m, "admin");
  queue[a.requestId] = a.id;
  ++openByAddress[a.address];
  ++openByClinic[a.clinicId];
  queueDirty = true;
}

// Settles the session that StartConnect opened. A yes makes it active, which is what lets the
// technician's messages through; anything else closes it here, in the hub and in the database.
void Hub::AgentConsent(Agent& a, const Json& m) {
  auto it = sessions.find(a.sessionId);
  if (it == sessions.end()) return;
  Session& s = *it->second;
  auto t = techs.find(s.tech);
  if (Bool(m, "accepted")) {
    // What the user grants now replaces what the request said; a missing or non-boolean member
    // counts as false.
    a.mouse = Bool(m, "mouse");
    a.keyboard = Bool(m, "keyboard");
    a.admin = Bool(m, "admin");
    a.state = Agent::State::InSession;
    s.active = true;
    Write([this, dbId = s.dbId] { store.SetSessionConsent(dbId, "accepted"); });
    // StartConnect has already taken the request out of the queue, so this closes its row and
    // clears it on the agent. Without a request it does nothing.
    WithdrawRequest(a, "served");
    // Both sides get the same list, with TURN credentials named after the session's row: s42 for
    // row 42.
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
  // Only the exact reason "timeout" counts as one; a missing or other reason is a denial.
  const bool timeout = StrOr(m, "reason", 32) == "timeout";
  const char* result = timeout ? "timeout" : "denied";
  Write([this, dbId = s.dbId, result = std::string(result), timeout, now = NowUnix()] {
    store.SetSessionConsent(dbId, result);
    store.EndSession(dbId, timeout ? "consent-timeout" : "consent-denied", now);
  });
  // The request is closed, not put back in the queue: the agent has to file a new one to be listed
  // again.
  WithdrawRequest(a, result);
  if (t != techs.end()) {
    Send(*t->second->peer, {{"type", "consent"}, {"result", result}});
    t->second->sessionId = 0;
  }
  // Both sides must let go of the session id before the erase, or the technician would be told
  // already-connecting at the next connect.
  a.sessionId = 0;
  a.state = Agent::State::Registered;
  sessions.erase(it);
}

// Rebuilds each message from its checked members, so nothing else the agent put in it reaches the
// technician. What is malformed or out of turn is dropped without an error.
void Hub::AgentSessionMessage(Agent& a, const std::string& type, const Json& m) {
  auto it = sessions.find(a.sessionId);
  if (it == sessions.end()) return;
  Session& s = *it->second;
  auto t = techs.find(s.tech);
  if (t == techs.end()) return;
  Json out;
  if (type == "offer") {
    auto sdp = Str(m, "sdp", kMaxSdpBytes);
    // The first offer stands, because the verification code is computed from it.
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
    // Taken once, and only after the answer: earlier, the nonce would reach the technician's side
    // before that side had fixed its own.
    if (!nonce || !s.answered || s.offerCommit.empty() || s.revealed) return;
    s.revealed = true;
    Write([this, dbId = s.dbId, code = CommittedCode(s.offer, s.answer, *nonce, s.techNonce)] {
      store.SetSessionPath(dbId, "direct", code);
    });
    out = {{"type", "reveal"}, {"nonce", *nonce}};
  } else if (auto commit = Str(m, "commit", kMaxCodeTokenBytes); commit && !commit->empty()) {
    // The relay opens with a commitment to the agent's key.
    if (!s.agentCommit.empty() || !s.agentKey.empty()) return;
    // Set once and before any key. From here TechSessionMessage accepts the technician's key, and
    // the agent's own key has to wait for it.
    s.agentCommit = *commit;
    out = {{"type", "relay-key"}, {"commit", *commit}};
  } else {
    // The key follows the technician's (after a commitment), or opens the
    // relay by itself (an agent without commitments).
    auto key = Str(m, "key", kMaxKeyBytes);
    if (!key || key->empty() || !s.agentKey.empty()) return;
    // After a commitment the order is commitment, technician's key, agent's key; an agent key that
    // comes too early is dropped.
    if (!s.agentCommit.empty() && s.techKey.empty()) return;
    s.agentKey = *key;
    // With both keys in, the SAS can be computed. If the agent opened with its key, the
    // technician's is still missing and TechSessionMessage records the SAS instead.
    if (!s.techKey.empty())
      Write([this, dbId = s.dbId, sas = RelaySas(s.agentKey, s.techKey)] { store.SetSessionPath(dbId, "relay", sas); });
    out = {{"type", "relay-key"}, {"key", *key}};
  }
  Send(*t->second->peer, out);
}

void Hub::AgentEnd(Agent& a, const Json& m) {
  using S = Agent::State;
  if (a.state == S::InSession || a.state == S::ConsentPending) {
    const bool lost = StrOr(m, "reason", 32) == "connection-lost";
    // Before consent the request's row is still open and is closed as cancelled; in a running
    // session AgentConsent has already closed it as served.
    if (a.state == S::ConsentPending) WithdrawRequest(a, "cancelled");
    EndSession(a.sessionId, "", lost ? "connection-lost" : "agent-ended", lost ? "connection-lost" : "agent-ended");
  } else if (a.state == S::Registered) {
    // With no session, an end takes back the waiting request, if there is one.
    WithdrawRequest(a, "cancelled");
  }
}

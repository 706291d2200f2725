/*
 * Tracks agents, technicians and the sessions that join them, and passes messages and relay frames
 * on. A connection gets its id from AddAgent or AddTechnician, then comes in through OnText and
 * OnBinary and leaves through OnClosed; Tick does what falls due with time. One mutex guards the
 * shared maps and queues. Store writes go through Write and other slow jobs through Deferred, so
 * that they can run after the mutex is released.
 */
#include "server/hub.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include "server/crypto_util.h"
#include "server/hub_parts.h"
#include "server/log.h"
#include "server/store.h"

using nlohmann::json;
using namespace hub_detail;

// The limiters read `config`, not `cfg`, which has been moved from by then; `config` must
// therefore be declared before them in the class.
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
  // Numbering goes on from the highest ids in the store, so a restart does not reuse them.
  std::tie(lastRequestId, lastSessionId) = store.MaxIds();
}

Hub::~Hub() = default;

// A steady clock for timeouts and rates, which a change of the system time does not disturb;
// NowUnix gives the wall-clock time that goes into the store. A hook can replace either.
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

// Invalid UTF-8 in a string is replaced when dumping; the default handler would throw.
void Hub::Send(Peer& peer, const Json& message) {
  peer.SendText(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A token bucket: milliseconds passed times messages per second gives thousandths of a message. At
// a rate of 20, for example, 50 ms adds 1000, which pays for one message. The caller holds the
// mutex, as the counters belong to a shared entry.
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

// Agents and technicians draw ids from the same counter, so an id is found in one map at most. A
// peer that arrives during shutdown is closed at once but still gets its entry.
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

// Bad JSON gives a discarded value, not an exception, and so fails the object test. The message
// costs a token before its content matters, so malformed ones count against the rate too.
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
        // Messages may still arrive after the close is asked for; the flag keeps the log to one
        // line per agent.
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
  // Writes queued under the lock are carried out before the deferred job starts, and both run
  // without the mutex.
  FlushInline();
  if (after) after();
}

// Hands a frame to the other side of the sender's session and returns that peer, or null when the
// frame is dropped. The frame is shared, so its bytes are not copied here.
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

// The caller holds the mutex. The session ends while the entry is still in its map, because
// EndSession looks it up there; the side that has gone gets an empty reason and so no message.
void Hub::ClosedLocked(Id id) {
  if (auto it = agents.find(id); it != agents.end()) {
    Agent& a = *it->second;
    if (a.sessionId) EndSession(a.sessionId, "", "agent-disconnected", "agent-disconnected");
    WithdrawRequest(a, "abandoned");
    if (a.code) codes.Release(a.code->code);
    // The id is captured by value because the write may run after the agent's entry is erased.
    if (a.computerId) Write([this, computerId = a.computerId, now = NowUnix()] { store.ComputerSeen(computerId, now); });
    agents.erase(it);
  } else if (auto it = techs.find(id); it != techs.end()) {
    Tech& t = *it->second;
    if (t.sessionId) EndSession(t.sessionId, "technician-disconnected", "", "technician-disconnected");
    techs.erase(it);
  }
  if (queueDirty) QueueChanged();
}

// An empty reason sends nothing to that side; `record` is what the store keeps. An unknown id is
// ignored, so ending a session twice does no harm. The agent goes back to Registered and both
// sides lose their session id before the entry is erased.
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
    // Only collected here; Tick runs the jobs once the mutex is free.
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
  // The ids are gathered first because EndSession erases from `sessions`, which would break a loop
  // over it.
  std::vector<Id> overdue;
  for (auto& [id, s] : sessions)
    if (!s->active && now - s->startedMs >= consentTimeout) overdue.push_back(id);
  for (Id id : overdue) {
    auto& s = *sessions[id];
    if (auto t = techs.find(s.tech); t != techs.end()) {
      Send(*t->second->peer, {{"type", "consent"}, {"result", "timeout"}});
      // The technician has just been told of the timeout, so EndSession gets an empty reason for
      // that side.
      t->second->sessionId = 0;
    }
    // Withdrawn before EndSession, which would give "cancelled" as the reason.
    if (auto a = agents.find(s.agent); a != agents.end()) WithdrawRequest(*a->second, "timeout");
    Write([this, dbId = s.dbId] { store.SetSessionConsent(dbId, "timeout"); });
    EndSession(id, "consent-timeout", "", "consent-timeout");
  }
  // TURN credentials outlive the session's expected length only by renewal.
  const int64_t renewMs = int64_t{config.turnTtlSeconds} * 500;
  // Renewal comes at half the lifetime: 600 seconds times 500 is 300000 ms, or five minutes, which
  // leaves the other half for the new credentials to arrive.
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
      // Restarting the clock keeps the next tick from closing the same peer again; the entry
      // itself goes in OnClosed.
      a->openedMs = now;
      a->peer->Close();
    }
  // A technician whose login is still being checked is left alone, however long the check takes.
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

void Hub::Shutdown() {
  {
    std::lock_guard lock(mutex);
    // Set under the same mutex that AddAgent and AddTechnician take, so a new peer is either in
    // the maps for the loops below or sees the flag and is closed on arrival.
    stopping = true;
    std::vector<Id> ids;
    for (auto& [id, s] : sessions) ids.push_back(id);
    // Sessions end before the sockets close, so the "ended" messages are sent first.
    for (Id id : ids) EndSession(id, "server-shutdown", "server-shutdown", "server-shutdown");
    for (auto& [id, a] : agents) a->peer->Close();
    for (auto& [id, t] : techs) t->peer->Close();
  }
  FlushInline();
}

// Called with the mutex held, since `inlineWrites` is shared. Without a runWrite hook the job
// waits for FlushInline, which the public entry points call after unlocking.
void Hub::Write(std::function<void()> job) {
  if (hooks.runWrite)
    hooks.runWrite(std::move(job));
  else
    inlineWrites.push_back(std::move(job));
}

// Takes the whole list in one swap and runs it unlocked, so store access does not hold up other
// connections. It looks again afterwards, as more may have been queued meanwhile.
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

// All four counts are taken under one lock, so they describe the same moment.
Hub::Stats Hub::GetStats() {
  std::lock_guard lock(mutex);
  return Stats{agents.size(), techs.size(), sessions.size(), queue.size()};
}

#pragma once
// The server's protocol core: agents, technicians, the queue and the
// sessions between them. Transport-free: connections hand it text and
// binary frames and it answers through `Peer`. One mutex guards it all; no
// socket work happens under it (peers only queue).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/codes.h"
#include "server/config.h"
#include "server/limits.h"
#include "server/peer.h"

class Store;
struct TechnicianRow;

struct HubHooks {
  // Monotonic milliseconds and Unix seconds; the real clocks when empty.
  std::function<int64_t()> nowMs;
  std::function<int64_t()> nowUnix;
  // Runs slow work (password hashing) away from the connections' threads;
  // inline when empty.
  // Jobs of one key (a client address) are taken in turn with other keys'.
  std::function<void(const std::string& key, std::function<void()>)> runBlocking;
  // Runs database writes in order on a writer thread; when empty they run
  // inline once the hub's lock is released.
  std::function<void(std::function<void()>)> runWrite;
  // Runs `job` after `delayMs` on another thread; when empty, queue pushes
  // are not spaced out but follow every change.
  std::function<void(int64_t delayMs, std::function<void()> job)> runAfter;
  // Password check; VerifyPassword when empty (fuzzing swaps in a cheap one).
  std::function<bool(const std::string& password, const std::string& stored)> verifyPassword;
};

class Hub : public Connections {
 public:
  static constexpr size_t kMaxProblemBytes = 4000;
  static constexpr size_t kMaxQueueEntries = 500;

  Hub(ServerConfig config, Store& store, HubHooks hooks = {});
  ~Hub();

  Id AddAgent(std::shared_ptr<Peer> peer) override;
  Id AddTechnician(std::shared_ptr<Peer> peer) override;
  void OnText(Id id, std::string_view text) override;
  std::shared_ptr<Peer> OnBinary(Id id, std::shared_ptr<const std::string> frame) override;
  void OnClosed(Id id) override;
  void Tick() override;
  void Shutdown() override;
  bool Empty() override;

  struct Stats {
    size_t agents = 0, technicians = 0, sessions = 0, queued = 0;
  };
  Stats GetStats();

 private:
  struct Agent;
  struct Tech;
  struct Session;
  using Json = nlohmann::json;
  using Deferred = std::function<void()>;

  int64_t NowMs() const;
  int64_t NowUnix() const;
  static void Send(Peer& peer, const Json& message);
  bool TakeToken(int64_t& tokens, int64_t& lastMs);

  void AgentText(Agent& a, const Json& m);
  void AgentHello(Agent& a, const Json& m);
  void AgentRequest(Agent& a, const Json& m);
  void AgentConsent(Agent& a, const Json& m);
  void AgentSessionMessage(Agent& a, const std::string& type, const Json& m);
  void AgentEnd(Agent& a, const Json& m);
  bool IssueCode(Agent& a);
  void RetireCode(Agent& a, bool tellAgent);

  Deferred TechText(Tech& t, const Json& m);
  Deferred TechLogin(Tech& t, const Json& m);
  struct NewToken {
    std::string text;
    int64_t expiresAt = 0;
    bool stored = false;
  };
  void FinishLogin(Id id, const std::string& name, const std::string& address, std::optional<TechnicianRow> row,
                   bool passwordOk, const NewToken& token);
  void FinishResume(Id id, const std::string& address, const std::string& token, int64_t expiresAt,
                    const std::optional<TechnicianRow>& row);
  void ClosedLocked(Id id);
  void Write(std::function<void()> job);
  void FlushInline();
  Deferred TechResume(Tech& t, const Json& m);
  void LoggedIn(Tech& t, const TechnicianRow& row, const std::string& token, int64_t expiresAt);
  void TickLocked(std::vector<Deferred>& due);
  Deferred CheckAccounts();
  void TechConnect(Tech& t, const Json& m);
  void StartConnect(Tech& t, Agent& a);
  void TechSessionMessage(Tech& t, const std::string& type, const Json& m);

  Json IceServers(const std::string& name, bool withTurn);
  std::string QueueText();
  void QueueChanged();
  void WithdrawRequest(Agent& a, const std::string& outcome);
  void Unqueue(Agent& a);
  std::vector<std::pair<int64_t, Agent*>> ShownRequests();
  // Ends a session: tells each side that is still there, records it.
  void EndSession(Id sessionId, const std::string& agentReason, const std::string& techReason,
                  const std::string& record);
  void TechError(Tech& t, const char* reason);
  void RecordPath(Session& s);

  ServerConfig config;
  Store& store;
  HubHooks hooks;

  std::mutex mutex;
  Id nextId = 1;
  std::unordered_map<Id, std::unique_ptr<Agent>> agents;
  std::unordered_map<Id, std::unique_ptr<Tech>> techs;
  std::unordered_map<Id, std::unique_ptr<Session>> sessions;
  std::map<int64_t, Id> queue;  // request id -> agent, oldest first
  std::unordered_map<std::string, int> openByAddress, openByClinic;
  CodeBook codes;
  FailureDelay loginByName;
  FailureLock loginByAddress, codeByTechnician, codeByAddress;
  struct DelayedLogin {
    int64_t atMs;
    Deferred run;
  };
  std::vector<DelayedLogin> delayedLogins;
  int64_t lastAccountCheckMs = 0;
  int64_t lastRequestId = 0, lastSessionId = 0;  // ids are given here, stored by the writer
  std::vector<std::function<void()>> inlineWrites;
  int64_t lastPruneMs = 0;
  bool queueDirty = false;
  int64_t lastQueuePushMs = -1000000;
  bool queuePushDue = false;  // a spaced-out push is waiting in runAfter
  bool stopping = false;
};

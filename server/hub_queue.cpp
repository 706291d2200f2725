// The request queue: what is open, what is shown (fairly), and the pushes.
#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "server/crypto_util.h"
#include "server/hub_parts.h"
#include "server/log.h"
#include "server/store.h"

using nlohmann::json;
using namespace hub_detail;

// Keeps the open requests, picks which are shown and pushes the list to logged-in technicians. The
// queue map, the counts by address and clinic and queueDirty change together, under the hub's
// mutex. QueueChanged turns the dirty mark into one text, built from the requests ShownRequests
// picks, and sends it or leaves it to a timer.
void Hub::Unqueue(Agent& a) {
  if (!a.requestId || !queue.erase(a.requestId)) return;
  queueDirty = true;
  // Reached only when an entry was really erased, so a request that StartConnect unqueued is not
  // counted down again when it is withdrawn.
  auto drop = [](std::unordered_map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
  };
  drop(openByAddress, a.address);
  drop(openByClinic, a.clinicId);
}

// Unlike Unqueue, which leaves requestId for a session to use, this ends the request for good.
void Hub::WithdrawRequest(Agent& a, const std::string& outcome) {
  if (!a.requestId) return;
  Unqueue(a);
  Write([this, requestId = a.requestId, outcome, now = NowUnix()] { store.CloseRequest(requestId, outcome, now); });
  a.requestId = 0;
  a.problem.clear();
  a.entryText.clear();
}

std::vector<std::pair<int64_t, Hub::Agent*>> Hub::ShownRequests() {
  std::vector<std::pair<int64_t, Agent*>> shown;
  std::vector<std::tuple<int, int64_t, Agent*>> ranked;
  std::unordered_map<std::string, int> rank;
  for (const auto& [requestId, agentId] : queue) {
    auto it = agents.find(agentId);
    if (it == agents.end()) continue;
    // Ranks each request within its clinic, so the cap keeps every clinic's first before anyone's
    // second: of 600 from one clinic and a newer one from another, 499 and 1 are shown.
    ranked.emplace_back(rank[it->second->clinicId]++, requestId, it->second.get());
  }
  if (ranked.size() > kMaxQueueEntries) {
    std::nth_element(ranked.begin(), ranked.begin() + kMaxQueueEntries, ranked.end());
    ranked.resize(kMaxQueueEntries);
  }
  for (const auto& [r, requestId, agent] : ranked) shown.emplace_back(requestId, agent);
  // Back to request order, oldest first.
  std::sort(shown.begin(), shown.end());
  return shown;
}

// Built from each request's entry, serialised once: pushes follow every
// change to every technician, so they must cost a copy, not a rebuild.
std::string Hub::QueueText() {
  const int64_t now = NowUnix();
  std::string text = R"({"type":"queue","serverTime":)" + std::to_string(now) + R"(,"requests":[)";
  bool first = true;
  for (const auto& [requestId, agent] : ShownRequests()) {
    Agent& a = *agent;
    if (a.entryText.empty()) {
      Json entry = {{"requestNo", requestId},   {"clinicId", a.clinicId},       {"clinicName", a.clinicName},
                    {"machineName", a.machineName}, {"windowsUser", a.windowsUser}, {"userName", a.userName},
                    {"problem", a.problem},     {"filedAt", a.filedAt},         {"mouse", a.mouse},
                    {"keyboard", a.keyboard},   {"admin", a.admin},             {"verified", a.verified}};
      a.entryText = entry.dump(-1, ' ', false, json::error_handler_t::replace);
      a.entryText.pop_back();  // the closing brace: waitingSeconds follows
    }
    if (!first) text += ',';
    first = false;
    text += a.entryText;
    text += R"(,"waitingSeconds":)";
    // Never negative, even if the clock was set back.
    text += std::to_string(std::max<int64_t>(0, now - a.filedAt));
    text += '}';
  }
  text += "]}";
  return text;
}

void Hub::QueueChanged() {
  if (hooks.runAfter && !stopping) {
    const int64_t now = NowMs();
    if (now - lastQueuePushMs < kQueuePushGapMs) {
      if (!queuePushDue) {
        queuePushDue = true;
        // A change at 1005 after a push at 1000 waits 15 ms; later ones share that timer.
        hooks.runAfter(lastQueuePushMs + kQueuePushGapMs - now, [this] {
          std::lock_guard lock(mutex);
          queuePushDue = false;
          if (queueDirty) QueueChanged();
        });
      }
      return;  // still dirty: the push waits
    }
    lastQueuePushMs = now;
  }
  queueDirty = false;
  std::shared_ptr<const std::string> text;
  for (auto& [id, t] : techs) {
    if (!t->technicianId) continue;
    // Built once, and only if someone is logged in.
    if (!text) text = std::make_shared<const std::string>(QueueText());
    t->peer->SendSnapshot(text);
  }
}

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

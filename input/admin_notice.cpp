#include "input/admin_notice.h"

#include <nlohmann/json.hpp>

namespace {
constexpr uint64_t kNoticeIntervalMs = 5000;
}

std::string AdminWindowNoticeMessage(bool agentElevated, bool adminAllowed) {
  nlohmann::json notice = {
      {"t", "notice"},
      {"code", "admin-window"},
      {"elevated", agentElevated},
      // Even an elevated agent with leave for administrator windows was
      // blocked: the window is above that level.
      {"system", agentElevated && adminAllowed},
  };
  return notice.dump();
}

std::string AdminWindowNoticeLogLine(bool agentElevated, bool adminAllowed) {
  std::string line = "input to a higher-level window blocked (agent ";
  if (!agentElevated) return line + "not elevated)";
  if (adminAllowed) return line + "elevated, admin on: SYSTEM-level window)";
  return line + "elevated, admin off)";
}

bool AdminNoticeGate::Admit(uint64_t nowMs) {
  if (sent_ && nowMs - lastMs_ < kNoticeIntervalMs) return false;
  sent_ = true;
  lastMs_ = nowMs;
  return true;
}

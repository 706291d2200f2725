#pragma once
#include <cstdint>
#include <string>

// The technician's notice that input went to a window the agent may not or
// cannot control, and its log line. `adminAllowed`: the user allowed
// administrator windows.
std::string AdminWindowNoticeMessage(bool agentElevated, bool adminAllowed);
std::string AdminWindowNoticeLogLine(bool agentElevated, bool adminAllowed);

// At most one notice per 5 seconds; the first always goes out. Not
// thread-safe (the UI thread owns it).
class AdminNoticeGate {
 public:
  // True when a notice may be sent at `nowMs`; remembers it as sent.
  bool Admit(uint64_t nowMs);
  void Reset() { sent_ = false; }

 private:
  bool sent_ = false;
  uint64_t lastMs_ = 0;
};

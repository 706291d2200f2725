#pragma once
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "input/flat_json.h"
#include "platform/window_level.h"
#include "platform/x11_input.h"

// Replays the technician's mouse and keyboard ("mm", "md", "mu", "wh", "kd",
// "ku" on the control channel) within the user's permissions, remembers what
// is held so a session end releases it, and keeps input away from windows of
// a higher level than the agent may reach. All methods are thread-safe; one
// mutex serialises them, including the calls into the desktop.
class InputInjector {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds, steady

  // desktop may be null (no display): every message is then dropped.
  // agentElevated: nullopt reads it from the process table on first use.
  InputInjector(std::unique_ptr<DesktopInput> desktop, std::unique_ptr<ProcessTable> processes,
                std::optional<bool> agentElevated = std::nullopt, Clock clock = {});
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Injects into the agent's own X display ($DISPLAY) with the real
  // process table.
  static std::unique_ptr<InputInjector> CreateForDisplay(std::optional<bool> agentElevated = std::nullopt);

  // Accept input of this session (0: none) from now on.
  void SetGeneration(int32_t generation);
  // restrictElevated: the agent runs elevated but administrator windows
  // were not allowed.
  void SetPermissions(bool mouseAllowed, bool keyboardAllowed, bool restrictElevated);
  // The agent became elevated during its run (administrator access granted).
  void SetAgentElevated(bool elevated);
  // The screen area shown to the technician; empty: the whole screen.
  void SetCaptureRect(const MonitorRect& rect);
  MonitorRect CaptureRect() const;

  // Performs one input message of session `generation`. True when the input
  // was aimed at a window that blocks it; the caller then tells the
  // technician.
  bool Handle(std::string_view text, int32_t generation);
  bool Handle(const nlohmann::json& message, int32_t generation);

  // Ends the session's input: generation 0, then key-ups for every held key
  // in ascending order of virtual key, then every held button.
  void ReleaseAll();

  std::vector<uint16_t> HeldKeys() const;
  std::vector<int> HeldButtons() const;  // 0 left, 1 middle, 2 right

 private:
  struct Command;
  static std::optional<Command> ParseCommand(const FlatObject& message);
  bool HandleLocked(const Command& command, int32_t generation, std::unique_lock<std::mutex>& lock);
  ScreenPoint MapPoint(double x, double y);
  uint32_t WindowLevel(WindowId w);
  std::string DescribeWindow(WindowId w);
  enum class Reach { Allowed, Elevated, Unknown };
  Reach TargetReach(WindowId target);
  bool IsHigher(uint32_t level) const;
  void SwitchForeground(WindowId foreground, WindowId target, std::unique_lock<std::mutex>& lock);
  bool BringToFront(WindowId w, std::unique_lock<std::mutex>& lock, uint64_t deadline);
  void Perform(const Command& command);
  void ReleaseKeysLocked();
  void ReleaseButtonsLocked();
  uint64_t Now() const;
  void FlushLoop();
  void SendPendingMoveLocked();

  mutable std::mutex mutex_;
  std::unique_ptr<DesktopInput> desktop_;
  std::unique_ptr<ProcessTable> processes_;
  Clock clock_;

  // Held keys by virtual key, each with the X key codes pressed for it
  // (Enter and NumpadEnter share a virtual key but not a key code).
  std::map<uint16_t, std::vector<uint8_t>> heldKeys_;
  std::set<int> heldButtons_;
  bool mouseAllowed_ = false;
  bool keyboardAllowed_ = false;
  bool restrictElevated_ = false;
  int32_t agentElevated_ = -1;  // -1 not yet known, else 0 or 1
  int32_t generation_ = 0;
  uint64_t lastCheck_ = 0;      // 0: the next check is due
  uint32_t ownLevel_ = 0;       // 0: not yet known
  WindowId lastBlockedWindow_ = 0;
  MonitorRect captureRect_{};

  // The move waiting for its turn, when the last went out less than an
  // interval ago; sent before any other input, or by the flusher thread.
  std::optional<ScreenPoint> pendingMove_;
  uint64_t lastMoveMs_ = 0;
  bool moveSent_ = false;
  bool stopping_ = false;
  std::condition_variable flushCv_;
  std::thread flusher_;  // last: started lazily, joined first
};

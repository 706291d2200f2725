#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

struct InputEvent;
#include "platform/window_level.h"
#include "platform/x11_input.h"

class PermissionFilter;
class AdminWindowFilter;
class MoveCoalescer;
class HeldInputTracker;
class DesktopInjector;

// Replays the technician's mouse and keyboard ("mm", "md", "mu", "wh", "kd",
// "ku" on the control channel). Each message is parsed once, then passes a
// chain of small stages:
//   PermissionFilter -> (coordinates mapped) -> AdminWindowFilter
//     -> MoveCoalescer -> HeldInputTracker -> DesktopInjector
// All methods are thread-safe; one mutex serialises them, including the
// calls into the desktop.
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
  bool Handle(const InputEvent& event, int32_t generation);

  // Ends the session's input: generation 0, then key-ups for every held key
  // in ascending order of virtual key, then every held button.
  void ReleaseAll();

  std::vector<uint16_t> HeldKeys() const;
  std::vector<int> HeldButtons() const;  // 0 left, 1 middle, 2 right

 private:
  struct Chain;
  ScreenPoint MapPoint(double x, double y);
  uint64_t Now() const;

  mutable std::mutex mutex_;
  std::unique_ptr<DesktopInput> desktop_;
  std::unique_ptr<ProcessTable> processes_;
  Clock clock_;
  int32_t generation_ = 0;
  MonitorRect captureRect_{};
  // The Handle call under way: its lock (let go while the window manager
  // answers) and its generation.
  std::unique_lock<std::mutex>* activeLock_ = nullptr;
  int32_t activeGeneration_ = 0;
  std::unique_ptr<Chain> chain_;  // null without a desktop; last, so destroyed first
};

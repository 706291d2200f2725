#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "input/input_filter.h"
#include "platform/window_level.h"
#include "platform/x11_input.h"

// The administrator-window rule. X hands synthetic input to every client,
// root's included: an agent that is not elevated must not reach root's
// windows, nor may an elevated one without the user's leave, so such input
// is held back here. A click into an ordinary window while a higher one
// has the foreground first brings the clicked one to the front; input
// while a higher window has the foreground is reported (and held back
// where the rule says so).
class AdminWindowFilter final : public InputFilter {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds, steady
  struct Hooks {
    // Waits while the window manager answers, with the injector's lock free.
    std::function<void(int ms)> pause;
    // After such a wait: whether the event may still go out (the session
    // and the mouse permission as they were).
    std::function<bool()> stillCurrent;
  };

  // agentElevated: nullopt reads it from the process table on first use.
  AdminWindowFilter(InputStub& next, DesktopInput& desktop, ProcessTable& processes,
                    std::optional<bool> agentElevated, Clock clock, Hooks hooks);

  // restrictElevated: the agent runs elevated but administrator windows
  // were not allowed.
  void SetRestrictElevated(bool restrict) { restrictElevated_ = restrict; }
  // The agent became elevated during its run (administrator access granted).
  void SetAgentElevated(bool elevated) {
    agentElevated_ = elevated ? 1 : 0;
    ownLevel_ = 0;  // taken again from the new standing
  }
  bool Inject(const InputEvent& event) override;

 private:
  enum class Reach { Allowed, Elevated, Unknown };
  Reach TargetReach(WindowId target);
  uint32_t WindowLevel(WindowId w);
  std::string DescribeWindow(WindowId w);
  bool IsHigher(uint32_t level) const;
  void SwitchForeground(WindowId foreground, WindowId target);
  bool BringToFront(WindowId w, uint64_t deadline);

  DesktopInput& desktop_;
  ProcessTable& processes_;
  Clock clock_;
  Hooks hooks_;
  bool restrictElevated_ = false;
  int32_t agentElevated_ = -1;  // -1 not yet known, else 0 or 1
  uint32_t ownLevel_ = 0;       // 0: not yet known
  uint64_t lastCheck_ = 0;      // 0: the next check is due
  WindowId lastBlockedWindow_ = 0;
};

#include "input/admin_window_filter.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr uint64_t kMoveCheckIntervalMs = 500;
// A foreground switch: how long the window manager gets for each request,
// and for the whole switch (the target, then the desktop window).
constexpr uint64_t kPoliteWaitMs = 150;
constexpr uint64_t kForcedWaitMs = 100;
constexpr uint64_t kSwitchBudgetMs = 500;
constexpr int kSwitchPollMs = 10;

}  // namespace

using Kind = InputEvent::Kind;

AdminWindowFilter::AdminWindowFilter(InputStub& next, DesktopInput& desktop, ProcessTable& processes,
                                     std::optional<bool> agentElevated, Clock clock, Hooks hooks)
    : InputFilter(next), desktop_(desktop), processes_(processes), clock_(std::move(clock)), hooks_(std::move(hooks)) {
  if (agentElevated) agentElevated_ = *agentElevated ? 1 : 0;
}

// Positively above the agent: root's, for an agent that is not elevated.
// An unknown level is reported but never holds input back.
bool AdminWindowFilter::IsHigher(uint32_t level) const { return level != kLevelUnknown && level > ownLevel_; }

uint32_t AdminWindowFilter::WindowLevel(WindowId w) {
  if (w == 0) return kLevelNone;
  std::optional<int> owner = desktop_.WindowOwner(w);
  if (!owner) return kLevelUnknown;
  return ProcessLevel(processes_, *owner, ownLevel_);
}

std::string AdminWindowFilter::DescribeWindow(WindowId w) {
  std::optional<int> owner = w ? desktop_.WindowOwner(w) : std::optional<int>(0);
  if (!owner) return "a window of an unknown process";
  return DescribeProcess(processes_, *owner);
}

AdminWindowFilter::Reach AdminWindowFilter::TargetReach(WindowId target) {
  if (target == 0) return Reach::Allowed;
  std::optional<int> owner = desktop_.WindowOwner(target);
  if (!owner) return Reach::Unknown;
  if (*owner == 0 || *owner == processes_.OwnPid()) return Reach::Allowed;
  std::optional<uint32_t> euid = processes_.EffectiveUid(*owner);
  if (!euid) return Reach::Unknown;
  return *euid == 0 ? Reach::Elevated : Reach::Allowed;
}

bool AdminWindowFilter::BringToFront(WindowId w, uint64_t deadline) {
  // Politely first, then by force; the window manager answers in its own
  // time, which is waited for with the lock free and within the deadline.
  for (bool force : {false, true}) {
    if (desktop_.Activate(w, force)) return true;
    // The real clock: a test's frozen clock must not stretch the wait.
    const uint64_t stageEnd = std::min(deadline, TickCountMs() + (force ? kForcedWaitMs : kPoliteWaitMs));
    while (TickCountMs() < stageEnd) {
      hooks_.pause(kSwitchPollMs);
      if (desktop_.ForegroundWindow() == w) return true;
    }
    if (TickCountMs() >= deadline) return false;
  }
  return false;
}

void AdminWindowFilter::SwitchForeground(WindowId foreground, WindowId target) {
  const uint64_t deadline = TickCountMs() + kSwitchBudgetMs;
  if (!BringToFront(target, deadline) && desktop_.ForegroundWindow() == foreground) {
    if (WindowId desk = desktop_.DesktopWindow(); desk != 0) BringToFront(desk, deadline);
  }
  WindowId now = desktop_.ForegroundWindow();
  WriteLog("click: foreground " + DescribeWindow(foreground) + " (higher level) -> " +
           (now == foreground ? std::string("could not switch") : "switched to " + DescribeWindow(now)));
  lastCheck_ = 0;
}

bool AdminWindowFilter::Inject(const InputEvent& e) {
  if (agentElevated_ < 0) agentElevated_ = processes_.OwnEffectiveUid() == 0 ? 1 : 0;
  if (ownLevel_ == 0) ownLevel_ = agentElevated_ ? kLevelRoot : kLevelUser;

  const bool holdBack = restrictElevated_ || !agentElevated_;
  bool blocked = false;

  if (holdBack && (e.kind == Kind::ButtonDown || e.kind == Kind::Wheel || e.kind == Kind::KeyDown)) {
    WindowId target = 0;
    if (e.kind == Kind::KeyDown) {
      target = desktop_.ForegroundWindow();
    } else if (e.kind == Kind::Wheel) {
      if (auto cursor = desktop_.PointerPosition()) target = desktop_.WindowAt(*cursor);
    } else {
      target = desktop_.WindowAt(e.point);
    }
    // Held back only when the owner is known to be root; an owner nobody
    // can vouch for gets the input, and the technician hears of it.
    Reach reach = TargetReach(target);
    if (reach == Reach::Elevated) return true;
    if (reach == Reach::Unknown) blocked = true;
  }

  if (e.kind == Kind::ButtonDown) {
    WindowId foreground = desktop_.ForegroundWindow();
    WindowId target = desktop_.TopLevel(desktop_.WindowAt(e.point));
    if (foreground != 0 && target != 0 && foreground != target && IsHigher(WindowLevel(foreground)) &&
        !IsHigher(WindowLevel(target))) {
      SwitchForeground(foreground, target);
      // The lock was let go while waiting: the session or its permissions
      // may have ended meanwhile.
      if (!hooks_.stillCurrent()) return false;
    }
  }

  // Releases always go out. Moves are checked at most every 500 ms, since
  // the check reads other processes' state.
  if (!e.IsRelease()) {
    uint64_t now = clock_();
    bool due = e.kind != Kind::Move || lastCheck_ == 0 || now - lastCheck_ >= kMoveCheckIntervalMs;
    if (due) {
      lastCheck_ = now == 0 ? 1 : now;
      WindowId foreground = desktop_.ForegroundWindow();
      const uint32_t level = foreground != 0 ? WindowLevel(foreground) : kLevelNone;
      if (level > ownLevel_) {
        blocked = true;
        if (foreground != lastBlockedWindow_) {
          lastBlockedWindow_ = foreground;
          WriteLog("input blocked by Windows: foreground window of " + DescribeWindow(foreground) +
                   " runs at a higher level");
        }
        if (holdBack && IsHigher(level)) return true;
      }
    }
  }

  const bool nextBlocked = next_.Inject(e);
  return nextBlocked || blocked;
}

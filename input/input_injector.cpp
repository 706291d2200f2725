#include "input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "input/key_codes.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr uint64_t kMoveCheckIntervalMs = 500;

enum class Kind { Move, ButtonDown, ButtonUp, Wheel, KeyDown, KeyUp };

bool IsMouseKind(Kind k) { return k == Kind::Move || k == Kind::ButtonDown || k == Kind::ButtonUp || k == Kind::Wheel; }

std::optional<Kind> KindOf(std::string_view t) {
  if (t == "mm") return Kind::Move;
  if (t == "md") return Kind::ButtonDown;
  if (t == "mu") return Kind::ButtonUp;
  if (t == "wh") return Kind::Wheel;
  if (t == "kd") return Kind::KeyDown;
  if (t == "ku") return Kind::KeyUp;
  return std::nullopt;
}

// The members an input message may use.
constexpr std::string_view kMemberNames[] = {"t", "x", "y", "b", "d", "c"};

// A finite JSON number (integer or floating point; booleans are not numbers).
std::optional<double> NumberMember(const FlatObject& message, std::string_view name) {
  const FlatValue* v = message.Find(name);
  if (!v || v->type != FlatValue::Type::kNumber || !std::isfinite(v->number)) return std::nullopt;
  return v->number;
}

std::optional<double> UnitMember(const FlatObject& message, std::string_view name) {
  auto v = NumberMember(message, name);
  if (!v || *v < 0.0 || *v > 1.0) return std::nullopt;
  return v;
}

uint8_t XButtonFor(int button) {
  static constexpr uint8_t kButtons[] = {1, 2, 3};  // left, middle, right
  return kButtons[button];
}

}  // namespace

struct InputInjector::Command {
  Kind kind = Kind::Move;
  double x = 0, y = 0;  // for the pointer kinds
  int button = 0;       // 0..2
  int delta = 0;        // +120 or -120
  KeyCode key{};
};

InputInjector::InputInjector(std::unique_ptr<DesktopInput> desktop, std::unique_ptr<ProcessTable> processes,
                             std::optional<bool> agentElevated, Clock clock)
    : desktop_(std::move(desktop)), processes_(std::move(processes)), clock_(std::move(clock)) {
  if (!processes_) processes_ = MakeSystemProcessTable();
  if (agentElevated) agentElevated_ = *agentElevated ? 1 : 0;
}

InputInjector::~InputInjector() = default;

std::unique_ptr<InputInjector> InputInjector::CreateForDisplay(std::optional<bool> agentElevated) {
  std::unique_ptr<DesktopInput> desktop = OpenX11DesktopInput();
  if (!desktop) WriteLog("input: cannot open the X display with XTEST; remote input is off");
  return std::make_unique<InputInjector>(std::move(desktop), MakeSystemProcessTable(), agentElevated);
}

uint64_t InputInjector::Now() const { return clock_ ? clock_() : TickCountMs(); }

void InputInjector::SetGeneration(int32_t generation) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
}

void InputInjector::SetPermissions(bool mouseAllowed, bool keyboardAllowed, bool restrictElevated) {
  std::lock_guard lock(mutex_);
  // Once a permission is withdrawn its releases would be dropped too, so
  // let go of what it holds now rather than at the session's end.
  if (keyboardAllowed_ && !keyboardAllowed) ReleaseKeysLocked();
  if (mouseAllowed_ && !mouseAllowed) ReleaseButtonsLocked();
  if (desktop_) desktop_->Flush();
  mouseAllowed_ = mouseAllowed;
  keyboardAllowed_ = keyboardAllowed;
  restrictElevated_ = restrictElevated;
}

void InputInjector::SetCaptureRect(const MonitorRect& rect) {
  std::lock_guard lock(mutex_);
  captureRect_ = rect;
}

MonitorRect InputInjector::CaptureRect() const {
  std::lock_guard lock(mutex_);
  return captureRect_;
}

std::vector<uint16_t> InputInjector::HeldKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<uint16_t> keys;
  for (const auto& [vk, codes] : heldKeys_) keys.push_back(vk);
  return keys;
}

std::vector<int> InputInjector::HeldButtons() const {
  std::lock_guard lock(mutex_);
  return {heldButtons_.begin(), heldButtons_.end()};
}

bool InputInjector::Handle(std::string_view text, int32_t generation) {
  std::optional<Command> command;
  if (auto flat = ParseFlatObject(text)) {
    command = ParseCommand(*flat);
  } else {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (auto members = FlattenMembers(message, kMemberNames, std::size(kMemberNames))) command = ParseCommand(*members);
  }
  if (!command) return false;
  std::lock_guard lock(mutex_);
  return HandleLocked(*command, generation);
}

bool InputInjector::Handle(const nlohmann::json& message, int32_t generation) {
  auto members = FlattenMembers(message, kMemberNames, std::size(kMemberNames));
  if (!members) return false;
  std::optional<Command> command = ParseCommand(*members);
  if (!command) return false;
  std::lock_guard lock(mutex_);
  return HandleLocked(*command, generation);
}

ScreenPoint InputInjector::MapPoint(double x, double y) {
  MonitorRect r = captureRect_;
  if (r.left >= r.right || r.top >= r.bottom) r = desktop_->ScreenRect();
  // std::round rounds halves away from zero.
  double px = r.left + std::round((static_cast<double>(r.right) - r.left - 1) * x);
  double py = r.top + std::round((static_cast<double>(r.bottom) - r.top - 1) * y);
  return ScreenPoint{static_cast<int32_t>(px), static_cast<int32_t>(py)};
}

uint32_t InputInjector::WindowLevel(WindowId w) {
  if (w == 0) return kLevelNone;
  return ProcessLevel(*processes_, desktop_->WindowPid(w), ownLevel_);
}

std::string InputInjector::DescribeWindow(WindowId w) {
  return DescribeProcess(*processes_, w ? desktop_->WindowPid(w) : 0);
}

bool InputInjector::TargetBlocked(WindowId target) {
  if (target == 0) return false;
  int pid = desktop_->WindowPid(target);
  if (pid == 0 || pid == processes_->OwnPid()) return false;
  // Unreadable counts as elevated.
  std::optional<uint32_t> euid = processes_->EffectiveUid(pid);
  return !euid || *euid == 0;
}

void InputInjector::SwitchForeground(WindowId foreground, WindowId target) {
  if (!desktop_->Activate(target, false)) desktop_->Activate(target, true);
  if (desktop_->ForegroundWindow() == foreground) {
    if (WindowId desk = desktop_->DesktopWindow(); desk != 0) {
      if (!desktop_->Activate(desk, false)) desktop_->Activate(desk, true);
    }
  }
  WindowId now = desktop_->ForegroundWindow();
  WriteLog("click: foreground " + DescribeWindow(foreground) + " (higher level) -> " +
           (now == foreground ? std::string("could not switch") : "switched to " + DescribeWindow(now)));
  lastCheck_ = 0;
}

bool InputInjector::HandleLocked(const Command& c, int32_t generation) {
  if (generation == 0 || generation != generation_) return false;
  if (IsMouseKind(c.kind) ? !mouseAllowed_ : !keyboardAllowed_) return false;
  if (!desktop_) return false;
  if (agentElevated_ < 0) agentElevated_ = processes_->OwnEffectiveUid() == 0 ? 1 : 0;
  if (ownLevel_ == 0) ownLevel_ = agentElevated_ ? kLevelRoot : kLevelUser;

  // X hands synthetic input to every client, root's included. An agent that
  // is not elevated must not reach root's windows, nor may an elevated one
  // without the user's leave, so blocked input is held back here.
  const bool holdBack = restrictElevated_ || !agentElevated_;
  const bool hasPoint = c.kind == Kind::ButtonDown;
  const ScreenPoint point = hasPoint ? MapPoint(c.x, c.y) : ScreenPoint{};
  bool blocked = false;

  if (holdBack && (c.kind == Kind::ButtonDown || c.kind == Kind::Wheel || c.kind == Kind::KeyDown)) {
    WindowId target = 0;
    if (c.kind == Kind::KeyDown) {
      target = desktop_->ForegroundWindow();
    } else if (c.kind == Kind::Wheel) {
      if (auto cursor = desktop_->PointerPosition()) target = desktop_->WindowAt(*cursor);
    } else {
      target = desktop_->WindowAt(point);
    }
    if (TargetBlocked(target)) return true;
  }

  if (hasPoint) {
    WindowId foreground = desktop_->ForegroundWindow();
    WindowId target = desktop_->TopLevel(desktop_->WindowAt(point));
    if (foreground != 0 && target != 0 && foreground != target && WindowLevel(foreground) > ownLevel_ &&
        WindowLevel(target) <= ownLevel_)
      SwitchForeground(foreground, target);
  }

  // Releases always go out. Moves are checked at most every 500 ms, since
  // the check reads other processes' state.
  if (c.kind != Kind::ButtonUp && c.kind != Kind::KeyUp) {
    uint64_t now = Now();
    bool due = c.kind != Kind::Move || lastCheck_ == 0 || now - lastCheck_ >= kMoveCheckIntervalMs;
    if (due) {
      lastCheck_ = now == 0 ? 1 : now;
      WindowId foreground = desktop_->ForegroundWindow();
      if (foreground != 0 && WindowLevel(foreground) > ownLevel_) {
        blocked = true;
        if (foreground != lastBlockedWindow_) {
          lastBlockedWindow_ = foreground;
          WriteLog("input blocked by Windows: foreground window of " + DescribeWindow(foreground) +
                   " runs at a higher level");
        }
        if (holdBack) return true;
      }
    }
  }

  Perform(c);
  return blocked;
}

void InputInjector::Perform(const Command& c) {
  switch (c.kind) {
    case Kind::Move:
    case Kind::ButtonDown:
    case Kind::ButtonUp: {
      ScreenPoint p = MapPoint(c.x, c.y);
      desktop_->MovePointer(p.x, p.y);
      if (c.kind == Kind::ButtonDown) {
        desktop_->Button(XButtonFor(c.button), true);
        heldButtons_.insert(c.button);
      } else if (c.kind == Kind::ButtonUp) {
        desktop_->Button(XButtonFor(c.button), false);
        heldButtons_.erase(c.button);
      }
      break;
    }
    case Kind::Wheel: {
      int button = c.delta > 0 ? 4 : 5;  // away from the user scrolls up
      desktop_->Button(button, true);
      desktop_->Button(button, false);
      break;
    }
    case Kind::KeyDown:
    case Kind::KeyUp: {
      uint8_t code = XKeyCodeFor(c.key);
      if (code == 0) break;
      bool down = c.kind == Kind::KeyDown;
      desktop_->Key(code, down);
      if (down) {
        auto& codes = heldKeys_[c.key.virtualKey];
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
      } else if (auto it = heldKeys_.find(c.key.virtualKey); it != heldKeys_.end()) {
        std::erase(it->second, code);
        // The same virtual key may still be down through its other key.
        if (it->second.empty()) heldKeys_.erase(it);
      }
      break;
    }
  }
  desktop_->Flush();
}

void InputInjector::ReleaseKeysLocked() {
  if (desktop_) {
    for (const auto& [vk, codes] : heldKeys_)
      for (uint8_t code : codes) desktop_->Key(code, false);
  }
  heldKeys_.clear();
}

void InputInjector::ReleaseButtonsLocked() {
  if (desktop_) {
    for (int button : heldButtons_) desktop_->Button(XButtonFor(button), false);
  }
  heldButtons_.clear();
}

void InputInjector::ReleaseAll() {
  std::lock_guard lock(mutex_);
  generation_ = 0;
  ReleaseKeysLocked();
  ReleaseButtonsLocked();
  if (desktop_) desktop_->Flush();
}

// Every rule for ignoring a message, applied before anything is looked at
// or sent: an ignored message has no effect at all.
std::optional<InputInjector::Command> InputInjector::ParseCommand(const FlatObject& message) {
  const FlatValue* t = message.Find("t");
  if (!t || t->type != FlatValue::Type::kString) return std::nullopt;
  std::optional<Kind> kind = KindOf(t->text);
  if (!kind) return std::nullopt;

  Command c;
  c.kind = *kind;
  switch (c.kind) {
    case Kind::ButtonDown:
    case Kind::ButtonUp: {
      auto b = NumberMember(message, "b");
      if (!b) return std::nullopt;
      double button = std::trunc(*b);
      if (button < 0 || button > 2) return std::nullopt;
      c.button = static_cast<int>(button);
      [[fallthrough]];
    }
    case Kind::Move: {
      auto x = UnitMember(message, "x");
      auto y = UnitMember(message, "y");
      if (!x || !y) return std::nullopt;
      c.x = *x;
      c.y = *y;
      break;
    }
    case Kind::Wheel: {
      auto d = NumberMember(message, "d");
      if (!d) return std::nullopt;
      double delta = std::trunc(*d);
      if (delta != 120 && delta != -120) return std::nullopt;
      c.delta = static_cast<int>(delta);
      break;
    }
    case Kind::KeyDown:
    case Kind::KeyUp: {
      const FlatValue* name = message.Find("c");
      if (!name || name->type != FlatValue::Type::kString) return std::nullopt;
      auto key = LookupKeyCode(name->text);
      if (!key) return std::nullopt;
      c.key = *key;
      break;
    }
  }
  return c;
}

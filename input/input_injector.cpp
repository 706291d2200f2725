#include "input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "input/key_codes.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/wayland/desktop_backend.h"
#include "platform/wayland/wayland_input.h"

namespace {

constexpr uint64_t kMoveCheckIntervalMs = 500;
// A foreground switch: how long the window manager gets for each request,
// and for the whole switch (the target, then the desktop window).
constexpr uint64_t kPoliteWaitMs = 150;
constexpr uint64_t kForcedWaitMs = 100;
constexpr uint64_t kSwitchBudgetMs = 500;
constexpr int kSwitchPollMs = 10;
// At most one pointer move per interval reaches X.
constexpr uint64_t kMoveIntervalMs = 2;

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

InputInjector::~InputInjector() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

// Sends the move that waited for its turn, once its time has come; a flood
// of moves thus ends at the latest position within a few milliseconds.
void InputInjector::FlushLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pendingMove_) {
      flushCv_.wait(lock);
      continue;
    }
    if (Now() - lastMoveMs_ < kMoveIntervalMs) {
      flushCv_.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    SendPendingMoveLocked();
    desktop_->Flush();
  }
}

void InputInjector::SendPendingMoveLocked() {
  if (!pendingMove_) return;
  desktop_->MovePointer(pendingMove_->x, pendingMove_->y);
  pendingMove_.reset();
  lastMoveMs_ = Now();
}

std::unique_ptr<InputInjector> InputInjector::CreateForDisplay(std::optional<bool> agentElevated) {
  std::unique_ptr<DesktopInput> desktop;
  if (ChosenDesktopBackend() == DesktopBackend::Wayland) {
    desktop = OpenWaylandDesktopInput();
    if (!desktop) WriteLog("input: no remote-desktop session from the compositor; remote input is off");
  } else {
    desktop = OpenX11DesktopInput();
    if (!desktop) WriteLog("input: cannot open the X display with XTEST; remote input is off");
  }
  return std::make_unique<InputInjector>(std::move(desktop), MakeSystemProcessTable(), agentElevated);
}

// Positively above the agent: root's, for an agent that is not elevated.
// An unknown level is reported but never holds input back.
bool InputInjector::IsHigher(uint32_t level) const { return level != kLevelUnknown && level > ownLevel_; }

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
  if (mouseAllowed_ && !mouseAllowed) {
    pendingMove_.reset();
    ReleaseButtonsLocked();
  }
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
  std::unique_lock lock(mutex_);
  return HandleLocked(*command, generation, lock);
}

bool InputInjector::Handle(const nlohmann::json& message, int32_t generation) {
  auto members = FlattenMembers(message, kMemberNames, std::size(kMemberNames));
  if (!members) return false;
  std::optional<Command> command = ParseCommand(*members);
  if (!command) return false;
  std::unique_lock lock(mutex_);
  return HandleLocked(*command, generation, lock);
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
  std::optional<int> owner = desktop_->WindowOwner(w);
  if (!owner) return kLevelUnknown;
  return ProcessLevel(*processes_, *owner, ownLevel_);
}

std::string InputInjector::DescribeWindow(WindowId w) {
  std::optional<int> owner = w ? desktop_->WindowOwner(w) : std::optional<int>(0);
  if (!owner) return "a window of an unknown process";
  return DescribeProcess(*processes_, *owner);
}

InputInjector::Reach InputInjector::TargetReach(WindowId target) {
  if (target == 0) return Reach::Allowed;
  std::optional<int> owner = desktop_->WindowOwner(target);
  if (!owner) return Reach::Unknown;
  if (*owner == 0 || *owner == processes_->OwnPid()) return Reach::Allowed;
  std::optional<uint32_t> euid = processes_->EffectiveUid(*owner);
  if (!euid) return Reach::Unknown;
  return *euid == 0 ? Reach::Elevated : Reach::Allowed;
}

bool InputInjector::BringToFront(WindowId w, std::unique_lock<std::mutex>& lock, uint64_t deadline) {
  // Politely first, then by force; the window manager answers in its own
  // time, which is waited for with the lock free and within the deadline.
  for (bool force : {false, true}) {
    if (desktop_->Activate(w, force)) return true;
    // The real clock: a test's frozen clock must not stretch the wait.
    const uint64_t stageEnd = std::min(deadline, TickCountMs() + (force ? kForcedWaitMs : kPoliteWaitMs));
    while (TickCountMs() < stageEnd) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kSwitchPollMs));
      lock.lock();
      if (desktop_->ForegroundWindow() == w) return true;
    }
    if (TickCountMs() >= deadline) return false;
  }
  return false;
}

void InputInjector::SwitchForeground(WindowId foreground, WindowId target, std::unique_lock<std::mutex>& lock) {
  const uint64_t deadline = TickCountMs() + kSwitchBudgetMs;
  if (!BringToFront(target, lock, deadline) && desktop_->ForegroundWindow() == foreground) {
    if (WindowId desk = desktop_->DesktopWindow(); desk != 0) BringToFront(desk, lock, deadline);
  }
  WindowId now = desktop_->ForegroundWindow();
  WriteLog("click: foreground " + DescribeWindow(foreground) + " (higher level) -> " +
           (now == foreground ? std::string("could not switch") : "switched to " + DescribeWindow(now)));
  lastCheck_ = 0;
}

bool InputInjector::HandleLocked(const Command& c, int32_t generation, std::unique_lock<std::mutex>& lock) {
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
    // Held back only when the owner is known to be root; an owner nobody
    // can vouch for gets the input, and the technician hears of it.
    Reach reach = TargetReach(target);
    if (reach == Reach::Elevated) return true;
    if (reach == Reach::Unknown) blocked = true;
  }

  if (hasPoint) {
    WindowId foreground = desktop_->ForegroundWindow();
    WindowId target = desktop_->TopLevel(desktop_->WindowAt(point));
    if (foreground != 0 && target != 0 && foreground != target && IsHigher(WindowLevel(foreground)) &&
        !IsHigher(WindowLevel(target))) {
      SwitchForeground(foreground, target, lock);
      // The lock was let go while waiting: the session or its permissions
      // may have ended meanwhile.
      if (generation != generation_ || !mouseAllowed_) return false;
    }
  }

  // Releases always go out. Moves are checked at most every 500 ms, since
  // the check reads other processes' state.
  if (c.kind != Kind::ButtonUp && c.kind != Kind::KeyUp) {
    uint64_t now = Now();
    bool due = c.kind != Kind::Move || lastCheck_ == 0 || now - lastCheck_ >= kMoveCheckIntervalMs;
    if (due) {
      lastCheck_ = now == 0 ? 1 : now;
      WindowId foreground = desktop_->ForegroundWindow();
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

  Perform(c);
  return blocked;
}

void InputInjector::Perform(const Command& c) {
  if (c.kind == Kind::Move) {
    // Only the latest position matters: moves faster than one per interval
    // wait, each replacing the one before, so that a flood cannot bury the
    // X server and every client under motion events.
    ScreenPoint p = MapPoint(c.x, c.y);
    uint64_t now = Now();
    if (!moveSent_ || now - lastMoveMs_ >= kMoveIntervalMs) {
      pendingMove_.reset();
      moveSent_ = true;
      desktop_->MovePointer(p.x, p.y);
      lastMoveMs_ = now;
      desktop_->Flush();
      return;
    }
    pendingMove_ = p;
    if (!flusher_.joinable()) flusher_ = std::thread([this] { FlushLoop(); });
    flushCv_.notify_one();
    return;
  }
  // Everything else keeps its place after the moves before it.
  SendPendingMoveLocked();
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
  pendingMove_.reset();
  ReleaseKeysLocked();
  ReleaseButtonsLocked();
  if (desktop_) {
    desktop_->Flush();
    desktop_->RestoreKeyboard();
  }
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

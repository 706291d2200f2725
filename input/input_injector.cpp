/*
 * Takes input events for one session at a time and runs them through a chain of stages that ends
 * at the desktop. Handle parses before taking the mutex, then drops the event unless its
 * generation is the current one. The setters change the generation, permissions and capture area
 * under the same mutex, which is not recursive, so code called from inside the chain must not lock
 * it again. Without a desktop there is no chain, and events are dropped.
 */
#include "input/input_injector.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "input/admin_window_filter.h"
#include "input/desktop_injector.h"
#include "input/held_input_tracker.h"
#include "input/move_coalescer.h"
#include "input/input_event.h"
#include "input/permission_filter.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/wayland/desktop_backend.h"
#include "platform/wayland/wayland_input.h"

namespace {

// Maps the viewer's coordinates onto the screen once, for every later stage.
class PointMapper final : public InputFilter {
 public:
  PointMapper(InputStub& next, std::function<ScreenPoint(double, double)> map)
      : InputFilter(next), map_(std::move(map)) {}
  bool Inject(const InputEvent& event) override {
    // Events from a message have a position only for moves and buttons; wheel and key events go on
    // with point at its default.
    if (!event.positioned) return next_.Inject(event);
    InputEvent mapped = event;
    mapped.point = map_(event.x, event.y);
    return next_.Inject(mapped);
  }

 private:
  std::function<ScreenPoint(double, double)> map_;
};

}  // namespace

// Built from the end: each stage holds the next.
struct InputInjector::Chain {
  // Members are constructed in this order, whatever the initialiser list says, and destroyed in
  // reverse. A stage therefore has to stand below the one it passes events to.
  DesktopInjector desktop;
  HeldInputTracker held;
  MoveCoalescer moves;
  AdminWindowFilter admin;
  PointMapper mapper;
  PermissionFilter permissions;

  Chain(InputInjector& owner, std::optional<bool> agentElevated)
      : desktop(*owner.desktop_),
        held(desktop),
        moves(held, owner.mutex_, [&owner] { return owner.Now(); }),
        admin(moves, *owner.desktop_, *owner.processes_, agentElevated, [&owner] { return owner.Now(); },
              AdminWindowFilter::Hooks{
                  [&owner](int ms) {
                    owner.activeLock_->unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    owner.activeLock_->lock();
                  },
                  [&owner] {
                    return owner.activeGeneration_ == owner.generation_ && owner.chain_->permissions.MouseAllowed();
                  }}),
        mapper(admin, [&owner](double x, double y) { return owner.MapPoint(x, y); }),
        permissions(mapper) {}
};

InputInjector::InputInjector(std::unique_ptr<DesktopInput> desktop, std::unique_ptr<ProcessTable> processes,
                             std::optional<bool> agentElevated, Clock clock)
    : desktop_(std::move(desktop)), processes_(std::move(processes)), clock_(std::move(clock)) {
  if (!processes_) processes_ = MakeSystemProcessTable();
  // Built in the body, after the process table default above, because the stages take references
  // to *desktop_ and *processes_.
  if (desktop_) chain_ = std::make_unique<Chain>(*this, agentElevated);
}

InputInjector::~InputInjector() = default;

std::unique_ptr<InputInjector> InputInjector::CreateForDisplay(std::optional<bool> agentElevated) {
  std::unique_ptr<DesktopInput> desktop;
  if (ChosenDesktopBackend() == DesktopBackend::Wayland) {
    desktop = OpenWaylandDesktopInput();
    if (!desktop) WriteLog("input: no remote-desktop session from the compositor; remote input is off");
  } else {
    desktop = OpenX11DesktopInput();
    if (!desktop) WriteLog("input: cannot open the X display with XTEST; remote input is off");
  }
  // A desktop that failed to open is passed on as null, so the caller still gets an injector, one
  // that drops its events.
  return std::make_unique<InputInjector>(std::move(desktop), MakeSystemProcessTable(), agentElevated);
}

uint64_t InputInjector::Now() const { return clock_ ? clock_() : TickCountMs(); }

void InputInjector::SetGeneration(int32_t generation) {
  std::lock_guard lock(mutex_);
  // Changes only which events are accepted; keys and buttons already held stay down until
  // ReleaseAll or a withdrawn permission.
  generation_ = generation;
}

void InputInjector::SetPermissions(bool mouseAllowed, bool keyboardAllowed, bool restrictElevated) {
  std::lock_guard lock(mutex_);
  if (!chain_) return;
  PermissionFilter& p = chain_->permissions;
  // Once a permission is withdrawn its releases would be dropped too, so
  // let go of what it holds now rather than at the session's end.
  if (p.KeyboardAllowed() && !keyboardAllowed) chain_->held.ReleaseKeys();
  // Both checks compare the old permission with the new one, so they must run before p.Set below.
  // The releases start at the tracker, past the permission stage.
  if (p.MouseAllowed() && !mouseAllowed) {
    chain_->moves.Drop();
    chain_->held.ReleaseButtons();
  }
  desktop_->Flush();
  p.Set(mouseAllowed, keyboardAllowed);
  chain_->admin.SetRestrictElevated(restrictElevated);
}

void InputInjector::SetAgentElevated(bool elevated) {
  std::lock_guard lock(mutex_);
  chain_->admin.SetAgentElevated(elevated);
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
  return chain_ ? chain_->held.HeldKeys() : std::vector<uint16_t>{};
}

std::vector<int> InputInjector::HeldButtons() const {
  std::lock_guard lock(mutex_);
  return chain_ ? chain_->held.HeldButtons() : std::vector<int>{};
}

// Runs inside Handle with mutex_ already held, so it reads captureRect_ without locking.
ScreenPoint InputInjector::MapPoint(double x, double y) {
  MonitorRect r = captureRect_;
  // An empty or inverted rectangle means the whole screen, which is asked for again on each call.
  if (r.left >= r.right || r.top >= r.bottom) r = desktop_->ScreenRect();
  // std::round rounds halves away from zero.
  double px = r.left + std::round((static_cast<double>(r.right) - r.left - 1) * x);
  // The far edges are exclusive, hence the -1. With top 0 and bottom 1080, y = 1 gives 1079, the
  // last row, and y = 0.5 gives 539.5, rounded to 540. Widening to double before subtracting keeps
  // extreme edges from overflowing an integer.
  double py = r.top + std::round((static_cast<double>(r.bottom) - r.top - 1) * y);
  return ScreenPoint{static_cast<int32_t>(px), static_cast<int32_t>(py)};
}

bool InputInjector::Handle(std::string_view text, int32_t generation) {
  std::optional<InputEvent> event = ParseInputMessage(text);
  return event && Handle(*event, generation);
}

bool InputInjector::Handle(const nlohmann::json& message, int32_t generation) {
  std::optional<InputEvent> event = ParseInputJson(message);
  return event && Handle(*event, generation);
}

bool InputInjector::Handle(const InputEvent& event, int32_t generation) {
  std::unique_lock lock(mutex_);
  // Generation 0 is refused even when generation_ is 0 too, so nothing gets in between sessions.
  // The false returned here looks the same to the caller as an event that was not blocked.
  if (generation == 0 || generation != generation_ || !chain_) return false;
  activeLock_ = &lock;
  activeGeneration_ = generation;
  const bool blocked = chain_->permissions.Inject(event);
  activeLock_ = nullptr;
  return blocked;
}

void InputInjector::ReleaseAll() {
  std::lock_guard lock(mutex_);
  // From here Handle refuses events until SetGeneration names a new session, so no later message
  // can press a key again after the releases below.
  generation_ = 0;
  if (!chain_) return;
  chain_->moves.Drop();
  chain_->held.ReleaseKeys();
  chain_->held.ReleaseButtons();
  desktop_->Flush();
  desktop_->RestoreKeyboard();
}

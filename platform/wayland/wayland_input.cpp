#include "platform/wayland/wayland_input.h"

#include <algorithm>

#include "platform/wayland/mutter_session.h"

namespace {

// Linux input event codes (linux/input-event-codes.h).
constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;
constexpr int32_t kBtnSide = 0x113, kBtnExtra = 0x114;
// X keycodes under the evdev rules are the kernel's codes plus 8.
constexpr int kXKeycodeOffset = 8;

class WaylandDesktopInput final : public DesktopInput {
 public:
  explicit WaylandDesktopInput(std::shared_ptr<MutterSession> session) : session_(std::move(session)) {}

  MonitorRect ScreenRect() override {
    MonitorRect m = session_->Monitor();
    return {0, 0, m.right, m.bottom};
  }

  void MovePointer(int32_t x, int32_t y) override {
    const MonitorRect m = session_->Monitor();
    if (m.Width() <= 0 || m.Height() <= 0) return;
    // The compositor takes positions inside the stream only.
    const double sx = std::clamp(x - m.left, 0, m.Width() - 1);
    const double sy = std::clamp(y - m.top, 0, m.Height() - 1);
    session_->PointerMotionAbsolute(sx, sy);
    pointer_ = ScreenPoint{int32_t(sx) + m.left, int32_t(sy) + m.top};
  }

  void Button(int button, bool down) override {
    switch (button) {
      case 1: session_->PointerButton(kBtnLeft, down); break;
      case 2: session_->PointerButton(kBtnMiddle, down); break;
      case 3: session_->PointerButton(kBtnRight, down); break;
      // Wheel buttons come as press and release: one step per press.
      case 4: if (down) session_->PointerAxisDiscrete(0, -1); break;
      case 5: if (down) session_->PointerAxisDiscrete(0, 1); break;
      case 6: if (down) session_->PointerAxisDiscrete(1, -1); break;
      case 7: if (down) session_->PointerAxisDiscrete(1, 1); break;
      case 8: session_->PointerButton(kBtnSide, down); break;
      case 9: session_->PointerButton(kBtnExtra, down); break;
      default: break;
    }
  }

  // Wayland clients repeat held keys themselves; the session cannot turn that
  // off for them (the README says so).
  void Key(uint8_t xKeyCode, bool down) override {
    if (xKeyCode < kXKeycodeOffset) return;
    session_->KeyboardKeycode(uint32_t(xKeyCode - kXKeycodeOffset), down);
  }

  void Flush() override { session_->Flush(); }

  std::optional<ScreenPoint> PointerPosition() override { return pointer_; }
  WindowId ForegroundWindow() override { return 0; }
  WindowId WindowAt(ScreenPoint) override { return 0; }
  WindowId TopLevel(WindowId) override { return 0; }
  std::optional<int> WindowOwner(WindowId) override { return std::nullopt; }
  WindowId DesktopWindow() override { return 0; }
  bool Activate(WindowId, bool) override { return false; }

 private:
  std::shared_ptr<MutterSession> session_;
  std::optional<ScreenPoint> pointer_;
};

}  // namespace

std::unique_ptr<DesktopInput> OpenWaylandDesktopInput() {
  auto session = MutterSession::Acquire();
  if (!session) return nullptr;
  return std::make_unique<WaylandDesktopInput>(std::move(session));
}

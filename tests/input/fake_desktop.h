#pragma once
// A desktop without a display for the input stages' own tests: windows are
// numbers with owners, and input is written down.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/input_filter.h"
#include "platform/x11_input.h"

class FakeDesktop final : public DesktopInput {
 public:
  std::vector<std::string> calls;
  WindowId foreground = 0;
  WindowId underPointer = 0;  // what WindowAt and the cursor find
  std::map<WindowId, int> owners;  // a window not listed has no known owner

  MonitorRect ScreenRect() override { return MonitorRect{0, 0, 100, 100}; }
  void MovePointer(int32_t x, int32_t y) override { calls.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
  void Button(int button, bool down) override {
    calls.push_back("button " + std::to_string(button) + (down ? " down" : " up"));
  }
  void Key(uint8_t code, bool down) override { calls.push_back("key " + std::to_string(code) + (down ? " down" : " up")); }
  void Flush() override {}
  std::optional<ScreenPoint> PointerPosition() override { return ScreenPoint{1, 1}; }
  WindowId ForegroundWindow() override { return foreground; }
  WindowId WindowAt(ScreenPoint) override { return underPointer; }
  WindowId TopLevel(WindowId w) override { return w; }
  std::optional<int> WindowOwner(WindowId w) override {
    if (w == 0) return 0;
    auto it = owners.find(w);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  WindowId DesktopWindow() override { return 0; }
  bool Activate(WindowId w, bool) override {
    foreground = w;
    return true;
  }
};

// The stage after the one under test: keeps what reaches it.
struct RecordingStub final : InputStub {
  std::vector<InputEvent> events;
  bool Inject(const InputEvent& event) override {
    events.push_back(event);
    return false;
  }
};

inline InputEvent Event(InputEvent::Kind kind) {
  InputEvent e;
  e.kind = kind;
  e.positioned = kind == InputEvent::Kind::Move || kind == InputEvent::Kind::ButtonDown ||
                 kind == InputEvent::Kind::ButtonUp;
  return e;
}

#include "input/desktop_injector.h"

namespace {

int XButtonFor(int button) {
  static constexpr int kButtons[] = {1, 2, 3};  // left, middle, right
  return kButtons[button];
}

}  // namespace

bool DesktopInjector::Inject(const InputEvent& e) {
  using Kind = InputEvent::Kind;
  switch (e.kind) {
    case Kind::Move:
    case Kind::ButtonDown:
    case Kind::ButtonUp:
      if (e.positioned) desktop_.MovePointer(e.point.x, e.point.y);
      if (e.kind != Kind::Move) desktop_.Button(XButtonFor(e.button), e.kind == Kind::ButtonDown);
      break;
    case Kind::Wheel: {
      const int button = e.delta > 0 ? 4 : 5;  // away from the user scrolls up
      desktop_.Button(button, true);
      desktop_.Button(button, false);
      break;
    }
    case Kind::KeyDown:
    case Kind::KeyUp:
      if (e.xKey != 0) desktop_.Key(e.xKey, e.kind == Kind::KeyDown);
      break;
  }
  desktop_.Flush();
  return false;
}

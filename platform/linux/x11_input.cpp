#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <utility>

#include "platform/linux/x11_input_impl.h"

std::unique_ptr<DesktopInput> OpenX11DesktopInput(const char* displayName) {
  auto connection = XConnection::Open(displayName);
  if (!connection) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::make_unique<X11DesktopInput>(std::move(connection));
}

X11DesktopInput::X11DesktopInput(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)),
      display_(connection_->get()),
      root_(DefaultRootWindow(display_)),
      screen_(DefaultScreen(display_)) {
  netActiveWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  netSupportingWmCheck_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
  netWmWindowType_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  netWmWindowTypeDesktop_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  wmState_ = XInternAtom(display_, "WM_STATE", False);
}

X11DesktopInput::~X11DesktopInput() = default;

MonitorRect X11DesktopInput::ScreenRect() {
  Window rootReturn = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // Asked each time: the screen may have been resized since the last call.
  if (!XGetGeometry(display_, root_, &rootReturn, &x, &y, &width, &height, &border, &depth)) return {};
  return MonitorRect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

void X11DesktopInput::MovePointer(int32_t x, int32_t y) {
  XTestFakeMotionEvent(display_, screen_, x, y, CurrentTime);
}

void X11DesktopInput::Button(int button, bool down) {
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
}

void X11DesktopInput::Key(uint8_t xKeyCode, bool down) {
  if (xKeyCode < 8) return;  // not a key code X accepts
  XTestFakeKeyEvent(display_, xKeyCode, down ? True : False, CurrentTime);
}

void X11DesktopInput::Flush() { XFlush(display_); }

std::optional<ScreenPoint> X11DesktopInput::PointerPosition() {
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) return std::nullopt;
  return ScreenPoint{rootX, rootY};
}

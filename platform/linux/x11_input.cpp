#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/linux/x11_input_impl.h"

namespace {

std::mutex g_quietMutex;
std::vector<Display*> g_quietDisplays;
XErrorHandler g_previousHandler = nullptr;

int QuietErrorHandler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_quietMutex);
    if (std::find(g_quietDisplays.begin(), g_quietDisplays.end(), display) != g_quietDisplays.end()) return 0;
  }
  return g_previousHandler ? g_previousHandler(display, event) : 0;
}

}  // namespace

void RegisterQuietDisplay(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { g_previousHandler = XSetErrorHandler(QuietErrorHandler); });
  std::lock_guard lock(g_quietMutex);
  g_quietDisplays.push_back(display);
}

void UnregisterQuietDisplay(Display* display) {
  std::lock_guard lock(g_quietMutex);
  std::erase(g_quietDisplays, display);
}

std::unique_ptr<DesktopInput> OpenX11DesktopInput(const char* displayName) {
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11DesktopInput>(display);
}

X11DesktopInput::X11DesktopInput(Display* display)
    : display_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)) {
  RegisterQuietDisplay(display_);
  netActiveWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  netSupportingWmCheck_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
  netWmWindowType_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  netWmWindowTypeDesktop_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  wmState_ = XInternAtom(display_, "WM_STATE", False);
}

X11DesktopInput::~X11DesktopInput() {
  XCloseDisplay(display_);
  UnregisterQuietDisplay(display_);
}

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

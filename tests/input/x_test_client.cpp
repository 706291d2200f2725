#include "input/x_test_client.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr long kInputMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;

void SetWindowProperty(Display* d, Window w, const char* name, Atom type, unsigned long value) {
  Atom a = XInternAtom(d, name, False);
  XChangeProperty(d, w, a, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

}  // namespace

XTestClient::XTestClient(const std::string& display) { display_ = XOpenDisplay(display.c_str()); }

XTestClient::~XTestClient() {
  if (!display_) return;
  for (Window w : windows_) XDestroyWindow(display_, w);
  XCloseDisplay(display_);
}

Window XTestClient::CreateWindow(int x, int y, int width, int height, int pid) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = kInputMask;
  attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
  Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
  if (pid > 0) SetWindowProperty(display_, w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(pid));
  XMapRaised(display_, w);
  XSync(display_, False);
  windows_.push_back(w);
  return w;
}

Window XTestClient::CreateChild(Window parent, int x, int y, int width, int height, int pid, bool managed) {
  Window w = XCreateSimpleWindow(display_, parent, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 0, 0);
  if (pid > 0) SetWindowProperty(display_, w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(pid));
  if (managed) {
    Atom state = XInternAtom(display_, "WM_STATE", False);
    unsigned long value[2] = {NormalState, None};
    XChangeProperty(display_, w, state, state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value), 2);
  }
  XMapWindow(display_, w);
  XSync(display_, False);
  return w;
}

void XTestClient::SetDesktopType(Window w) {
  Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(display_, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
  XLowerWindow(display_, w);
  XSync(display_, False);
}

void XTestClient::DestroyWindow(Window w) {
  XDestroyWindow(display_, w);
  std::erase(windows_, w);
  XSync(display_, False);
}

void XTestClient::Focus(Window w) {
  XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void XTestClient::SetActiveProperty(Window w) {
  SetWindowProperty(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW, w);
  XSync(display_, False);
}

void XTestClient::DeleteActiveProperty() {
  XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
  XSync(display_, False);
}

Window XTestClient::FocusedWindow() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

std::pair<int, int> XTestClient::Pointer() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

std::vector<XTestClient::Event> XTestClient::WaitEvents(size_t count, std::chrono::milliseconds timeout) {
  std::vector<Event> events;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events.size() < count) {
    while (XPending(display_) > 0 && events.size() < count) {
      XEvent e;
      XNextEvent(display_, &e);
      switch (e.type) {
        case KeyPress:
        case KeyRelease: events.push_back({e.type, e.xkey.keycode, e.xkey.x_root, e.xkey.y_root}); break;
        case ButtonPress:
        case ButtonRelease: events.push_back({e.type, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root}); break;
        default: break;
      }
    }
    if (events.size() >= count) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
  return events;
}

void XTestClient::Drain() {
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
  }
}

bool XTestClient::WaitPointer(int x, int y, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Pointer() == std::make_pair(x, y)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Pointer() == std::make_pair(x, y);
}

std::string XTestClient::KeyName(unsigned keycode) {
  XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
  if (!xkb) return {};
  std::string name;
  if (XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success && xkb->names && keycode >= xkb->min_key_code &&
      keycode <= xkb->max_key_code)
    name.assign(xkb->names->keys[keycode].name, strnlen(xkb->names->keys[keycode].name, XkbKeyNameLength));
  XkbFreeKeyboard(xkb, 0, True);
  return name;
}

FakeWindowManager::FakeWindowManager(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) return;
  Window root = DefaultRootWindow(display_);
  check_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
  SetWindowProperty(display_, check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check_);
  SetWindowProperty(display_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check_);
  XSelectInput(display_, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display_, False);
  thread_ = std::thread([this] { Run(); });
}

FakeWindowManager::~FakeWindowManager() {
  if (!display_) return;
  stop_ = true;
  thread_.join();
  Window root = DefaultRootWindow(display_);
  XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
  XDeleteProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
  XDestroyWindow(display_, check_);
  XCloseDisplay(display_);
}

void FakeWindowManager::Run() {
  Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  Window root = DefaultRootWindow(display_);
  // Bounded by the owner: the loop ends when stop_ is set.
  while (!stop_) {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active) {
        ++requests_;
        bool refused;
        {
          std::lock_guard lock(mutex_);
          refused = std::find(refused_.begin(), refused_.end(), e.xclient.window) != refused_.end();
        }
        if (!refused) SetWindowProperty(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, e.xclient.window);
      } else if (e.type == MapRequest) {
        XMapWindow(display_, e.xmaprequest.window);
      } else if (e.type == ConfigureRequest) {
        XWindowChanges changes{};
        changes.x = e.xconfigurerequest.x;
        changes.y = e.xconfigurerequest.y;
        changes.width = e.xconfigurerequest.width;
        changes.height = e.xconfigurerequest.height;
        changes.stack_mode = e.xconfigurerequest.detail;
        XConfigureWindow(display_, e.xconfigurerequest.window,
                         static_cast<unsigned>(e.xconfigurerequest.value_mask), &changes);
      }
      XFlush(display_);
    }
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    poll(&p, 1, 20);
  }
}

int XTestClient::ClaimedPid(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
  if (XGetWindowProperty(display_, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
      Success)
    return 0;
  int pid = (data && format == 32 && count == 1) ? static_cast<int>(reinterpret_cast<unsigned long*>(data)[0]) : 0;
  if (data) XFree(data);
  return pid;
}

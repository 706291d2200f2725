// Window questions for the input injector: EWMH when a window manager runs,
// the plain window tree and input focus when none does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/x11_input_impl.h"

namespace {

// Bounds for walks over the window tree, which another client can change
// while we look.
constexpr int kMaxDepth = 64;
constexpr int kClientSearchDepth = 4;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// One window property as the server holds it: its type, format, item count
// and the first `words` 32-bit words of its data. Nothing when the request
// fails (the window is gone).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<Property> GetProperty(Display* display, Window w, Atom property, long words, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, property, 0, words, False, type, &p.type, &p.format, &p.count, &after,
                         &data) != Success)
    return std::nullopt;
  p.data.reset(data);
  return p;
}

}  // namespace

std::optional<unsigned long> X11DesktopInput::CardinalProperty(Window w, Atom property, Atom type) {
  const auto p = GetProperty(display_, w, property, 1, type);
  if (!p || p->type != type || p->format != 32 || p->count < 1 || !p->data) return std::nullopt;
  // Format-32 data arrives as an array of long.
  return reinterpret_cast<const unsigned long*>(p->data.get())[0];
}

bool X11DesktopInput::HasProperty(Window w, Atom property) {
  const auto p = GetProperty(display_, w, property, 0, AnyPropertyType);
  return p && p->type != None;
}

bool X11DesktopInput::HasAtomInList(Window w, Atom property, Atom value) {
  const auto p = GetProperty(display_, w, property, 64, XA_ATOM);
  if (!p || p->type != XA_ATOM || p->format != 32 || !p->data) return false;
  const auto* atoms = reinterpret_cast<const unsigned long*>(p->data.get());
  for (unsigned long i = 0; i < p->count; ++i)
    if (atoms[i] == value) return true;
  return false;
}

bool X11DesktopInput::IsMapped(Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, w, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool X11DesktopInput::WindowManagerRunning() {
  // An EWMH window manager names a child window that points to itself.
  auto check = CardinalProperty(root_, netSupportingWmCheck_, XA_WINDOW);
  if (!check || *check == 0) return false;
  auto self = CardinalProperty(static_cast<Window>(*check), netSupportingWmCheck_, XA_WINDOW);
  return self && *self == *check;
}

Window X11DesktopInput::ChildOfRoot(Window w) {
  Window current = w;
  for (int depth = 0; depth < kMaxDepth && current != 0 && current != root_; ++depth) {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, current, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root_ || parent == 0) return current;
    current = parent;
  }
  return 0;
}

Window X11DesktopInput::ClientOf(Window frame) {
  // A reparenting window manager puts the application's window (the one with
  // WM_STATE) inside its frame. Breadth-first, a few levels deep.
  std::vector<Window> level{frame};
  for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (HasProperty(w, wmState_)) return w;
      Window rootReturn = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, w, &rootReturn, &parent, &children, &count)) continue;
      for (unsigned i = 0; i < count; ++i) next.push_back(children[i]);
      if (children) XFree(children);
    }
    level = std::move(next);
  }
  return frame;
}

WindowId X11DesktopInput::TopLevel(WindowId w) {
  if (w == 0) return 0;
  Window frame = ChildOfRoot(static_cast<Window>(w));
  if (frame == 0) return 0;
  return ClientOf(frame);
}

WindowId X11DesktopInput::WindowAt(ScreenPoint p) {
  Window current = root_;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Window child = 0;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(display_, root_, current, p.x, p.y, &cx, &cy, &child)) return 0;
    if (child == 0) break;
    current = child;
  }
  return current == root_ ? 0 : current;
}

WindowId X11DesktopInput::ForegroundWindow() {
  if (WindowManagerRunning()) {
    auto active = CardinalProperty(root_, netActiveWindow_, XA_WINDOW);
    return active ? static_cast<WindowId>(*active) : 0;
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == root_) return 0;
  if (focus == PointerRoot) {
    // Keys go to whatever is under the pointer.
    auto p = PointerPosition();
    return p ? TopLevel(WindowAt(*p)) : 0;
  }
  return TopLevel(focus);
}

std::optional<int> X11DesktopInput::ServerKnownPid(Window w) {
  if (!hasXRes_) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display_, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<int> pid;
  for (long i = 0; i < count; ++i) {
    pid_t p = XResGetClientPid(&values[i]);
    if (p > 0) pid = static_cast<int>(p);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<int> X11DesktopInput::ClaimedPid(Window w) {
  auto pid = CardinalProperty(w, netWmPid_, XA_CARDINAL);
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return static_cast<int>(*pid);
}

bool X11DesktopInput::OnThisHost(Window w) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !*host) return false;
  XTextProperty machine{};
  if (!XGetTextProperty(display_, w, &machine, wmClientMachine_)) return false;
  std::unique_ptr<unsigned char, XFreeDeleter> owned(machine.value);
  if (machine.format != 8 || !machine.value) return false;
  std::string_view claimed(reinterpret_cast<const char*>(machine.value), machine.nitems);
  return claimed == host;
}

std::optional<int> X11DesktopInput::WindowOwner(WindowId w) {
  // The application's window: a window manager's frame belongs to the
  // window manager, a widget inside may be anyone's.
  Window app = static_cast<Window>(TopLevel(w));
  if (app == 0) return 0;
  if (auto pid = ServerKnownPid(app)) return pid;
  if (OnThisHost(app)) return ClaimedPid(app);
  return std::nullopt;
}

WindowId X11DesktopInput::DesktopWindow() {
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return 0;
  std::vector<Window> topLevels(children, children + count);
  if (children) XFree(children);
  for (Window frame : topLevels) {
    if (!IsMapped(frame)) continue;
    Window client = ClientOf(frame);
    if (HasAtomInList(client, netWmWindowType_, netWmWindowTypeDesktop_)) return client;
  }
  return 0;
}

void X11DesktopInput::RequestActive(Window target) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = netActiveWindow_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // as a pager does: not subject to focus-stealing rules
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

bool X11DesktopInput::Activate(WindowId w, bool force) {
  if (w == 0) return false;
  Window target = static_cast<Window>(w);
  bool managed = WindowManagerRunning();
  if (managed && !force) {
    RequestActive(target);
    XFlush(display_);
    return ForegroundWindow() == w;
  }
  Window frame = ChildOfRoot(target);
  if (frame != 0) XRaiseWindow(display_, frame);
  XSetInputFocus(display_, target, RevertToPointerRoot, CurrentTime);
  // Keep the window manager's idea of the active window in step.
  if (managed) RequestActive(target);
  XSync(display_, False);
  return ForegroundWindow() == w;
}

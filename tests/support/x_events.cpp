#include "support/x_events.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

XEvents::XEvents() : dpy(XOpenDisplay(nullptr)) {}

XEvents::~XEvents() {
  if (dpy) XCloseDisplay(dpy);
}

void XEvents::MoveTo(int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XFlush(dpy);
}

void XEvents::Button(unsigned button, bool down) {
  XTestFakeButtonEvent(dpy, button, down, 0);
  XFlush(dpy);
}

void XEvents::Key(uint8_t code, bool down) {
  XTestFakeKeyEvent(dpy, code, down, 0);
  XFlush(dpy);
}

void XEvents::RequestClose(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
}

bool XEvents::WatchBell() {
  int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &xkbEventBase, &error, &major, &minor)) return false;
  if (!XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask)) return false;
  XSync(dpy, False);
  rings = 0;
  return true;
}

int XEvents::Rings() {
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == xkbEventBase && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify) ++rings;
  }
  return rings;
}

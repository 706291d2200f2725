#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

#include "platform/xwayland.h"

bool X11DisplayIsXwayland() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool xwayland = false;
  int major = 0, event = 0, error = 0;
  // Newer servers name themselves by an extension; older ones name their
  // outputs after it.
  if (XQueryExtension(d, "XWAYLAND", &major, &event, &error)) {
    xwayland = true;
  } else if (XRRQueryExtension(d, &event, &error)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
      for (int i = 0; i < res->noutput && !xwayland; ++i) {
        if (XRROutputInfo* out = XRRGetOutputInfo(d, res, res->outputs[i])) {
          xwayland = out->name && std::strncmp(out->name, "XWAYLAND", 8) == 0;
          XRRFreeOutputInfo(out);
        }
      }
      XRRFreeScreenResources(res);
    }
  }
  XCloseDisplay(d);
  return xwayland;
}

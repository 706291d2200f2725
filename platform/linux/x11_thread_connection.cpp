#include "platform/linux/x11_thread_connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>

thread_local ThreadConnection t_conn;

ThreadConnection::~ThreadConnection() {
  if (!dpy) return;
  if (damage) XDamageDestroy(dpy, damage);
  if (region) XFixesDestroyRegion(dpy, region);
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Display* ThreadDisplay() {
  if (t_conn.dpy) return t_conn.dpy;
  t_conn.conn = XConnection::Open();
  if (!t_conn.conn) return nullptr;
  Display* dpy = t_conn.conn->get();
  t_conn.dpy = dpy;
  Window root = DefaultRootWindow(dpy);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  t_conn.hasShm = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
  int evBase = 0, errBase = 0;
  if (XFixesQueryExtension(dpy, &evBase, &errBase)) {
    major = 4;
    minor = 0;
    t_conn.hasFixes = XFixesQueryVersion(dpy, &major, &minor) != 0 && major >= 2;
    t_conn.fixesEvent = evBase;
  }
  if (XRRQueryExtension(dpy, &evBase, &errBase)) {
    major = 0;
    minor = 0;
    if (XRRQueryVersion(dpy, &major, &minor)) {
      t_conn.hasMonitors = major > 1 || (major == 1 && minor >= 5);
      t_conn.hasRandr = major > 1 || (major == 1 && minor >= 2);
      t_conn.randrEvent = evBase;
      if (t_conn.hasRandr)
        XRRSelectInput(dpy, root,
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
  }
  // Damage regions are fetched through XFixes regions.
  if (t_conn.hasFixes && XDamageQueryExtension(dpy, &evBase, &errBase)) {
    major = 1;
    minor = 1;
    t_conn.hasDamage = XDamageQueryVersion(dpy, &major, &minor) != 0;
    t_conn.damageEvent = evBase;
  }
  int xiEvent = 0;
  if (XQueryExtension(dpy, "XInputExtension", &t_conn.xiOpcode, &xiEvent, &errBase)) {
    major = 2;
    minor = 0;
    if (XIQueryVersion(dpy, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XErrorTrap trap(dpy);
      XISelectEvents(dpy, root, &mask, 1);
      t_conn.hasXi = trap.Finish();
    }
  }
  return dpy;
}

void PumpEvents() {
  Display* dpy = t_conn.dpy;
  if (!dpy) return;
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (t_conn.hasDamage && ev.type == t_conn.damageEvent + XDamageNotify) {
      t_conn.damaged = true;
    } else if (t_conn.hasFixes && ev.type == t_conn.fixesEvent + XFixesCursorNotify) {
      t_conn.cursorShapeChanged = true;
    } else if (t_conn.hasRandr && (ev.type == t_conn.randrEvent + RRScreenChangeNotify ||
                                   ev.type == t_conn.randrEvent + RRNotify)) {
      XRRUpdateConfiguration(&ev);
      t_conn.screenChanged = true;
    } else if (ev.type == GenericEvent && ev.xcookie.extension == t_conn.xiOpcode) {
      t_conn.pointerMoved = true;
    }
  }
}

bool EnsureDamage(Display* dpy) {
  if (!t_conn.hasDamage) return false;
  if (t_conn.damage) return true;
  XErrorTrap trap(dpy);
  Damage d = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
  XserverRegion r = XFixesCreateRegion(dpy, nullptr, 0);
  if (!trap.Finish()) {
    t_conn.hasDamage = false;
    return false;
  }
  t_conn.damage = d;
  t_conn.region = r;
  t_conn.damaged = true;  // whatever came before is unknown
  return true;
}

#pragma once
// The capture side's X connection: one per thread (Xlib displays are not
// shared between the capture thread and anyone else), opened on first use
// with the extensions capture needs. Events of the extensions are read by
// PumpEvents and left as flags for the capturer.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/x11_screen.h"

struct ThreadConnection {
  std::unique_ptr<XConnection> conn;
  Display* dpy = nullptr;
  bool hasShm = false;
  bool hasFixes = false;
  bool hasMonitors = false;  // XRandR 1.5
  int fixesEvent = 0;
  bool hasRandr = false;
  int randrEvent = 0;
  bool hasDamage = false;
  int damageEvent = 0;
  Damage damage = 0;
  XserverRegion region = 0;
  bool hasXi = false;  // XInput 2 raw motion tells when the pointer moved
  int xiOpcode = 0;
  bool cursorSelected = false;

  // Set by PumpEvents.
  bool damaged = false;
  bool cursorShapeChanged = true;
  bool pointerMoved = true;
  bool screenChanged = true;

  // Kept by the monitor queries (x11_monitors.cpp).
  std::vector<MonitorRect> monitors;
  MonitorRect root;
  uint64_t monitorsAt = 0;

  ~ThreadConnection();
};
extern thread_local ThreadConnection t_conn;

// This thread's display, opened and set up on first use; null when no
// display can be opened.
Display* ThreadDisplay();
// Reads what has arrived without waiting; sends nothing when nothing did.
void PumpEvents();
// The root window's damage object, created on first use; false without
// XDamage.
bool EnsureDamage(Display* dpy);
// Milliseconds of the steady clock.
uint64_t NowMs();

#pragma once

enum class DesktopBackend { X11, Wayland };

// Which desktop the agent shows and drives, decided once per process: the
// Wayland session when $WAYLAND_DISPLAY is set and X11 cannot see the whole
// desktop (no X display, or Xwayland); X11 otherwise. $RAVO_DESKTOP
// ("x11" or "wayland") overrides the guess.
DesktopBackend ChosenDesktopBackend();

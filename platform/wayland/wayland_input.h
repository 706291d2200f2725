#pragma once
#include <memory>

#include "platform/x11_input.h"

// Input through the compositor's remote-desktop session (the one the
// capture shares): absolute motion in the monitor's coordinates, buttons,
// wheel steps, keys by their evdev code. A Wayland session has no window
// owners to ask, so the window questions answer "none" and "unknown".
// Null when no session can be had.
std::unique_ptr<DesktopInput> OpenWaylandDesktopInput();

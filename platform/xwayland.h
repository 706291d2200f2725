#pragma once

// True when the X display ($DISPLAY) is Xwayland: it shows and controls only
// the X clients of a Wayland session, not the desktop. False without a
// display or for any other X server.
bool X11DisplayIsXwayland();

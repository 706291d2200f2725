#include "support/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

std::string MissingDisplayReason() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "no X display: DISPLAY is not set";
  Display* display = XOpenDisplay(name);
  if (!display) return std::string("no X display: cannot open DISPLAY=") + name;
  XCloseDisplay(display);
  return {};
}

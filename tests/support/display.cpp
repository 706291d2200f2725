#include "support/display.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

std::string MissingDisplayReason() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "no X display: DISPLAY is not set";
  Display* display = XOpenDisplay(name);
  if (!display) return std::string("no X display: cannot open DISPLAY=") + name;
  XCloseDisplay(display);
  return {};
}

Display* OpenTestDisplay(const std::string& name, std::string* why) {
  int error = 0;
  for (int i = 0; i < 20; ++i) {
    errno = 0;
    if (Display* d = XOpenDisplay(name.c_str())) return d;
    error = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (why) *why = "cannot open " + name + (error ? std::string(": ") + std::strerror(error) : std::string());
  return nullptr;
}

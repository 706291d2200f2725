#include "platform/wayland/desktop_backend.h"

#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "platform/xwayland.h"

namespace {

DesktopBackend Decide() {
  const char* forced = std::getenv("RAVO_DESKTOP");
  if (forced && std::string_view(forced) == "wayland") return DesktopBackend::Wayland;
  if (forced && std::string_view(forced) == "x11") return DesktopBackend::X11;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return DesktopBackend::X11;
  const char* x = std::getenv("DISPLAY");
  if (x && *x && !X11DisplayIsXwayland()) return DesktopBackend::X11;
  return DesktopBackend::Wayland;
}

}  // namespace

DesktopBackend ChosenDesktopBackend() {
  static const DesktopBackend chosen = [] {
    DesktopBackend b = Decide();
    WriteLog(b == DesktopBackend::Wayland ? "desktop: Wayland session" : "desktop: X11");
    return b;
  }();
  return chosen;
}

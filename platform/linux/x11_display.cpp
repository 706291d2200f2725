/*
 * Tells whether a window system is there: a non-xcb Qt platform counts untested, otherwise a trial
 * X connection decides.
 */
#include <cstdlib>
#include <string_view>

#include "platform/linux/x11_connection.h"
#include "platform/x11_display.h"

bool WindowSystemAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return true;
  return XConnection::Open() != nullptr;
}

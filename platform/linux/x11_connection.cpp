#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;
thread_local XErrorTrap* t_trap = nullptr;

void InstallHandlerOnce();

}  // namespace

int XConnectionErrorHandler(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = t_trap; trap; trap = trap->outer_) {
    // Errors of requests sent before the trap started are not the trap's.
    if (trap->display_ == display && trap->active_ && event->serial >= trap->first_) {
      if (trap->error_ == 0) trap->error_ = event->error_code;
      return 0;
    }
  }
  {
    std::lock_guard lock(g_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
  }
  return g_previous ? g_previous(display, event) : 0;
}

namespace {

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(XConnectionErrorHandler); });
}

}  // namespace

void AdoptDisplay(Display* display) {
  if (!display) return;
  InstallHandlerOnce();
  std::lock_guard lock(g_mutex);
  g_ours.push_back(display);
}

void ForgetDisplay(Display* display) {
  std::lock_guard lock(g_mutex);
  if (auto it = std::find(g_ours.begin(), g_ours.end(), display); it != g_ours.end()) g_ours.erase(it);
}

std::unique_ptr<XConnection> XConnection::Open(const char* displayName) {
  InstallHandlerOnce();
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  AdoptDisplay(display);
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::~XConnection() {
  XCloseDisplay(display_);
  // Removed after closing: the close may still report errors of ours.
  ForgetDisplay(display_);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_trap), first_(NextRequest(display)) {
  InstallHandlerOnce();
  t_trap = this;
}

XErrorTrap::~XErrorTrap() {
  if (active_) Finish();
  // Traps end in reverse order of their start on one thread.
  if (t_trap == this) t_trap = outer_;
}

bool XErrorTrap::Finish() {
  if (active_) {
    // The server answers in request order: once a reply (or an event) to the
    // last request sent has been read, every error of the trap's requests
    // has been handled, and no round trip is needed.
    const unsigned long next = NextRequest(display_);
    if (next != first_ && LastKnownRequestProcessed(display_) < next - 1) XSync(display_, False);
    active_ = false;
  }
  return error_ == 0;
}

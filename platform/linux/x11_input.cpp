/*
 * Sends synthetic pointer, button and key events to the X server through XTest, and keeps
 * auto-repeat off for a key while it is held down. The user's repeat mask is read at the first key
 * press and, unless it is empty, saved to a state file before anything changes. RestoreKeyboard
 * undoes the changes and removes that file; the constructor replays a file that an earlier run
 * left behind. Events wait in Xlib's output buffer until Flush or a request with a reply sends
 * them.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/linux/x11_input_impl.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

// The state file: the display's name on one line, then the 32 bytes of the
// per-key auto-repeat mask in hexadecimal.
void WriteKeyRepeatState(const std::string& path, const char* display, const std::array<char, 32>& mask) {
  // An empty path means there is no state folder; the mask is then kept in memory only.
  if (path.empty()) return;
  std::string text = std::string(display ? display : "") + "\n";
  static constexpr char kHex[] = "0123456789abcdef";
  // High digit first, as ReadKeyRepeatState expects: the byte 0x5f is written as "5f".
  for (char b : mask) {
    text.push_back(kHex[(static_cast<unsigned char>(b) >> 4) & 0xF]);
    text.push_back(kHex[static_cast<unsigned char>(b) & 0xF]);
  }
  text.push_back('\n');
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, and a newly created file is
  // readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t unused = ::write(fd, text.data(), text.size());
  (void)unused;
  ::close(fd);
}

bool ReadKeyRepeatState(const std::string& path, const char* display, std::array<char, 32>& mask) {
  if (path.empty()) return false;
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string text(buf, static_cast<size_t>(n));
  size_t nl = text.find('\n');
  // The mask belongs to one display's keyboard, so a file written for another display is not
  // applied.
  if (nl == std::string::npos || text.compare(0, nl, display ? display : "") != 0) return false;
  std::string hex = text.substr(nl + 1, 64);
  if (hex.size() != 64) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // The mask may be half filled at this point; the caller drops it when the result is false.
    if (hi < 0 || lo < 0) return false;
    mask[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::unique_ptr<DesktopInput> OpenX11DesktopInput(const char* displayName) {
  auto connection = XConnection::Open(displayName);
  if (!connection) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Returning here destroys the connection object, which closes the display again.
  if (!XTestQueryExtension(connection->get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::make_unique<X11DesktopInput>(std::move(connection));
}

// connection_ is declared before the members read from it, so it is set first; the parameter
// itself is already moved from by then.
X11DesktopInput::X11DesktopInput(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)),
      display_(connection_->get()),
      root_(DefaultRootWindow(display_)),
      screen_(DefaultScreen(display_)) {
  netActiveWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  netSupportingWmCheck_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
  netWmWindowType_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  netWmWindowTypeDesktop_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  wmState_ = XInternAtom(display_, "WM_STATE", False);
  wmClientMachine_ = XInternAtom(display_, "WM_CLIENT_MACHINE", False);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Client ids (with the pid) came in version 1.2.
  hasXRes_ = XResQueryExtension(display_, &eventBase, &errorBase) &&
             XResQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
  // Has to be set before RecoverKeyRepeat, which reads this path.
  if (std::string folder = StateFolder(); !folder.empty()) repeatStateFile_ = folder + "/RavoRemoteAgent.keyrepeat";
  RecoverKeyRepeat();
}

// Runs while connection_ is still open, because members are destroyed after the destructor's body.
X11DesktopInput::~X11DesktopInput() { RestoreKeyboard(); }

MonitorRect X11DesktopInput::ScreenRect() {
  Window rootReturn = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // Asked each time: the screen may have been resized since the last call.
  if (!XGetGeometry(display_, root_, &rootReturn, &x, &y, &width, &height, &border, &depth)) return {};
  return MonitorRect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

void X11DesktopInput::MovePointer(int32_t x, int32_t y) {
  XTestFakeMotionEvent(display_, screen_, x, y, CurrentTime);
}

void X11DesktopInput::Button(int button, bool down) {
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
}

// Repeat goes off before the press and back on after the release, so the server does not generate
// repeats of a key held from here. Keys the user had already set not to repeat are left alone.
void X11DesktopInput::Key(uint8_t xKeyCode, bool down) {
  if (xKeyCode < 8) return;  // not a key code X accepts
  if (down && !repeatOff_[xKeyCode]) {
    if (!haveUserRepeat_) {
      XKeyboardState state{};
      XGetKeyboardControl(display_, &state);
      // With repeat off globally the mask stays zero, so no key is switched and no file is
      // written.
      if (state.global_auto_repeat == AutoRepeatModeOn) std::memcpy(userRepeat_.data(), state.auto_repeats, 32);
      haveUserRepeat_ = true;
      // Written before anything changes, so that a crash cannot leave the
      // keyboard without repeat.
      if (std::any_of(userRepeat_.begin(), userRepeat_.end(), [](char b) { return b != 0; }))
        WriteKeyRepeatState(repeatStateFile_, DisplayString(display_), userRepeat_);
    }
    // One bit per key code: code 38 is bit 6 of byte 4.
    if (userRepeat_[xKeyCode / 8] & (1 << (xKeyCode % 8))) {
      SetKeyRepeat(xKeyCode, false);
      repeatOff_.set(xKeyCode);
    }
  }
  XTestFakeKeyEvent(display_, xKeyCode, down ? True : False, CurrentTime);
  if (!down && repeatOff_[xKeyCode]) {
    SetKeyRepeat(xKeyCode, true);
    repeatOff_.reset(xKeyCode);
  }
}

void X11DesktopInput::SetKeyRepeat(uint8_t code, bool on) {
  XKeyboardControl control{};
  control.key = code;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  // KBKey limits the change to one key; without it the mode would apply to the whole keyboard.
  XChangeKeyboardControl(display_, KBKey | KBAutoRepeatMode, &control);
}

void X11DesktopInput::RestoreKeyboard() {
  for (int code = 8; code < 256; ++code)
    if (repeatOff_[code]) SetKeyRepeat(static_cast<uint8_t>(code), true);
  repeatOff_.reset();
  // Waits until the server has handled the changes before the file goes, so a crash in between
  // still leaves something to recover from.
  XSync(display_, False);
  if (haveUserRepeat_ && !repeatStateFile_.empty()) ::unlink(repeatStateFile_.c_str());
  // The next key press reads the user's setting afresh, so changes made in the meantime are
  // respected.
  haveUserRepeat_ = false;
  userRepeat_.fill(0);
}

// A run that ended without restoring (a crash, a kill) left keys without
// repeat: give back what the user had.
void X11DesktopInput::RecoverKeyRepeat() {
  std::array<char, 32> saved{};
  // Also false for a missing file, the normal case after an orderly end.
  if (!ReadKeyRepeatState(repeatStateFile_, DisplayString(display_), saved)) return;
  for (int code = 8; code < 256; ++code)
    if (saved[code / 8] & (1 << (code % 8))) SetKeyRepeat(static_cast<uint8_t>(code), true);
  XSync(display_, False);
  ::unlink(repeatStateFile_.c_str());
  WriteLog("input: key auto-repeat restored after an earlier run");
}

void X11DesktopInput::Flush() { XFlush(display_); }

std::optional<ScreenPoint> X11DesktopInput::PointerPosition() {
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  // False when the pointer is on another screen of the display, where these coordinates would mean
  // nothing.
  if (!XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) return std::nullopt;
  return ScreenPoint{rootX, rootY};
}

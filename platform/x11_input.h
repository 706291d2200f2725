#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/x11_screen.h"

// A window of the desktop; 0 is none.
using WindowId = uint64_t;

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The desktop as the input injector drives it: synthetic input plus the
// window questions it asks before sending. Not thread-safe; the owner
// serialises all calls.
class DesktopInput {
 public:
  virtual ~DesktopInput() = default;

  // The whole virtual desktop (root window), (0, 0, width, height).
  virtual MonitorRect ScreenRect() = 0;

  // Synthetic input, in virtual-desktop pixels. Buttons are X buttons
  // (1 left, 2 middle, 3 right, 4 wheel up, 5 wheel down). Sent on Flush.
  virtual void MovePointer(int32_t x, int32_t y) = 0;
  virtual void Button(int button, bool down) = 0;
  // A key held down here does not auto-repeat: the technician's side
  // repeats held keys itself, and network delay must not type extra
  // characters. The user's setting comes back when the key is released.
  virtual void Key(uint8_t xKeyCode, bool down) = 0;
  virtual void Flush() = 0;
  // The end of a session's input: whatever keyboard setting was changed for
  // it is the user's again (also done when the desktop is destroyed, and at
  // the next start after a crash).
  virtual void RestoreKeyboard() {}

  virtual std::optional<ScreenPoint> PointerPosition() = 0;

  // The window that has the keyboard (the active window).
  virtual WindowId ForegroundWindow() = 0;
  // The deepest visible window at a point; 0 over the bare desktop.
  virtual WindowId WindowAt(ScreenPoint p) = 0;
  // The application window that contains a window.
  virtual WindowId TopLevel(WindowId w) = 0;
  // The process that owns a window's application: 0 for no window, nullopt
  // when it cannot be known. The X server vouches for local clients; a
  // client's own claim (_NET_WM_PID) counts only when it says it runs on
  // this computer and the server cannot tell (a client over TCP).
  virtual std::optional<int> WindowOwner(WindowId w) = 0;
  // The desktop's own window, if one is mapped.
  virtual WindowId DesktopWindow() = 0;
  // Asks for a window to become the foreground window, without waiting for
  // the window manager's answer (the caller polls ForegroundWindow). The
  // polite form asks the window manager; the forced form raises and focuses
  // the window directly. True when the window is in front already.
  virtual bool Activate(WindowId w, bool force) = 0;
};

// Opens its own connection to the X display (nullptr: $DISPLAY). Null when
// the display cannot be opened or lacks the XTEST extension.
std::unique_ptr<DesktopInput> OpenX11DesktopInput(const char* displayName = nullptr);

#pragma once
// The X11 desktop for the input injector: one connection, shared by the
// XTest half (x11_input.cpp) and the window half (x11_windows.cpp).
#include <X11/Xlib.h>

#include <array>
#include <bitset>
#include <memory>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/x11_input.h"

class X11DesktopInput final : public DesktopInput {
 public:
  explicit X11DesktopInput(std::unique_ptr<XConnection> connection);
  ~X11DesktopInput() override;
  X11DesktopInput(const X11DesktopInput&) = delete;
  X11DesktopInput& operator=(const X11DesktopInput&) = delete;

  MonitorRect ScreenRect() override;
  void MovePointer(int32_t x, int32_t y) override;
  void Button(int button, bool down) override;
  void Key(uint8_t xKeyCode, bool down) override;
  void Flush() override;
  void RestoreKeyboard() override;
  std::optional<ScreenPoint> PointerPosition() override;

  WindowId ForegroundWindow() override;
  WindowId WindowAt(ScreenPoint p) override;
  WindowId TopLevel(WindowId w) override;
  std::optional<int> WindowOwner(WindowId w) override;
  WindowId DesktopWindow() override;
  bool Activate(WindowId w, bool force) override;

 private:
  bool WindowManagerRunning();
  Window ChildOfRoot(Window w);
  Window ClientOf(Window frame);
  bool HasProperty(Window w, Atom property);
  std::optional<unsigned long> CardinalProperty(Window w, Atom property, Atom type);
  bool HasAtomInList(Window w, Atom property, Atom value);
  bool IsMapped(Window w);
  void RequestActive(Window target);
  void SetKeyRepeat(uint8_t code, bool on);
  std::optional<int> ServerKnownPid(Window w);
  std::optional<int> ClaimedPid(Window w);
  bool OnThisHost(Window w);
  void RecoverKeyRepeat();

  std::unique_ptr<XConnection> connection_;
  Display* display_;
  Window root_;
  int screen_;
  Atom netActiveWindow_;
  Atom netSupportingWmCheck_;
  Atom netWmPid_;
  Atom netWmWindowType_;
  Atom netWmWindowTypeDesktop_;
  Atom wmState_;
  Atom wmClientMachine_;
  bool hasXRes_ = false;

  // Auto-repeat per key as the user had it when this session's first key
  // went down; the keys switched off for holding; the file that remembers
  // the user's setting until it is restored.
  std::array<char, 32> userRepeat_{};
  bool haveUserRepeat_ = false;
  std::bitset<256> repeatOff_;
  std::string repeatStateFile_;
};

#pragma once
// Real pointer and key events (XTest), close requests and bell counting on
// the X display, behind an interface free of the X headers' macros.
#include <cstdint>
#include <memory>

class XEvents {
 public:
  XEvents();
  ~XEvents();
  XEvents(const XEvents&) = delete;
  XEvents& operator=(const XEvents&) = delete;

  bool Open() const { return dpy != nullptr; }
  void MoveTo(int rootX, int rootY);
  void Button(unsigned button, bool down);
  void Key(uint8_t xKeyCode, bool down);
  // What a window manager sends for Alt+F4 or the title bar's close button.
  void RequestClose(unsigned long window);
  // Bell notifications seen since WatchBell (false: no XKB on the display).
  bool WatchBell();
  int Rings();

 private:
  struct _XDisplay* dpy = nullptr;
  int xkbEventBase = -1;
  int rings = 0;
};

// Kept apart from the Qt and GoogleTest headers, whose names Xlib's macros break.
#include <X11/Xlib.h>

#include <utility>

// Where the pointer of $DISPLAY is now; (-1, -1) without a display.
std::pair<int, int> XPointerPosition() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {-1, -1};
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {x, y};
}

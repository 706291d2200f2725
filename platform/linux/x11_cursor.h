#pragma once
// The pointer overlay of the capture: the pointer's image (premultiplied
// ARGB, as XFixes gives it), where it is, and what the buffer held before
// it was blended in, so that the next capture can take it out again.
#include <cstdint>
#include <vector>

#include "platform/x11_screen.h"

// r clipped to (0, 0, w, h); empty when nothing is left.
inline MonitorRect ClipRect(const MonitorRect& r, int32_t w, int32_t h) {
  MonitorRect c{r.left > 0 ? r.left : 0, r.top > 0 ? r.top : 0, r.right < w ? r.right : w,
                r.bottom < h ? r.bottom : h};
  if (c.left >= c.right || c.top >= c.bottom) return {};
  return c;
}

struct ScreenCapturer::CursorState {
  std::vector<uint32_t> image;
  int32_t width = 0, height = 0, xhot = 0, yhot = 0;
  int32_t x = 0, y = 0;  // hot spot, root coordinates
  bool known = false;
  bool changed = true;  // shape or position since it was last drawn
  MonitorRect drawn;    // buffer coordinates, clipped; empty when none
  std::vector<uint8_t> under;

  // Asks this thread's server only when XFixes said the shape changed or
  // XInput said the pointer moved (every time when XInput 2 is missing).
  // True when the drawn image would change.
  bool Update();
  // Puts back what the pointer covers in a buffer `bufWidth` pixels wide.
  void RestoreUnder(uint8_t* buf, int32_t bufWidth);
  // Blends the pointer into a buffer of `rect`, `bufWidth` x `bufHeight` pixels.
  void Draw(uint8_t* buf, int32_t bufWidth, int32_t bufHeight, const MonitorRect& rect);
};

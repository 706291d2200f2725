/*
 * Keeps a copy of the pointer's image and position and blends it by hand into a captured buffer of
 * 4-byte pixels. Update refreshes the copy from the flags in the thread's t_conn; Draw saves the
 * pixels it is about to cover, and RestoreUnder puts them back. RestoreUnder has to run before new
 * screen content is copied in, since it would otherwise write old pixels over fresh ones.
 */
#include "platform/linux/x11_cursor.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_thread_connection.h"

bool ScreenCapturer::CursorState::Update() {
  if (!t_conn.hasFixes) return false;
  Display* dpy = t_conn.dpy;
  CursorState& c = *this;
  if (!t_conn.cursorSelected) {
    XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
    t_conn.cursorSelected = true;
    // The selection reports later changes only, so the first image is fetched without waiting for
    // an event.
    t_conn.cursorShapeChanged = true;
  }
  if (t_conn.cursorShapeChanged || !c.known) {
    t_conn.cursorShapeChanged = false;
    t_conn.pointerMoved = false;
    XFixesCursorImage* img = XFixesGetCursorImage(dpy);
    if (!img) return false;
    c.width = img->width;
    c.height = img->height;
    c.xhot = img->xhot;
    c.yhot = img->yhot;
    c.x = img->x;
    c.y = img->y;
    c.image.resize(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    // XFixes hands out each pixel in an unsigned long, 8 bytes wide on 64-bit Linux, so a memcpy
    // would not do.
    for (size_t i = 0; i < c.image.size(); ++i) c.image[i] = static_cast<uint32_t>(img->pixels[i]);
    XFree(img);
    c.known = true;
    c.changed = true;
    return true;
  }
  if (t_conn.pointerMoved || !t_conn.hasXi) {
    t_conn.pointerMoved = false;
    Window rootRet = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(dpy, DefaultRootWindow(dpy), &rootRet, &child, &rx, &ry, &wx, &wy, &mask) &&
        (rx != c.x || ry != c.y)) {
      c.x = rx;
      c.y = ry;
      c.changed = true;
    }
  }
  // Stays true until Draw clears it, so a change that was not drawn is reported again.
  return c.changed;
}

void ScreenCapturer::CursorState::RestoreUnder(uint8_t* buf, int32_t bufWidth) {
  CursorState& c = *this;
  const MonitorRect& d = c.drawn;
  if (d.Width() <= 0) return;
  const size_t n = static_cast<size_t>(d.Width()) * 4;
  for (int32_t row = d.top; row < d.bottom; ++row)
    std::memcpy(buf + (static_cast<size_t>(row) * bufWidth + d.left) * 4, &c.under[(row - d.top) * n], n);
  // Makes a second call without a Draw in between do nothing.
  c.drawn = {};
}

void ScreenCapturer::CursorState::Draw(uint8_t* buf, int32_t bufWidth, int32_t bufHeight,
                                       const MonitorRect& rect) {
  CursorState& c = *this;
  c.changed = false;
  c.drawn = {};
  if (!c.known) return;
  // Top-left of the cursor image in buffer coordinates.
  const int32_t ox = c.x - c.xhot - rect.left, oy = c.y - c.yhot - rect.top;
  const MonitorRect area = ClipRect(MonitorRect{ox, oy, ox + c.width, oy + c.height}, bufWidth, bufHeight);
  if (area.Width() <= 0) return;
  const size_t n = static_cast<size_t>(area.Width()) * 4;
  c.under.resize(n * static_cast<size_t>(area.Height()));
  for (int32_t y = area.top; y < area.bottom; ++y)
    std::memcpy(&c.under[(y - area.top) * n], buf + (static_cast<size_t>(y) * bufWidth + area.left) * 4, n);
  c.drawn = area;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* dst = buf + (static_cast<size_t>(y) * bufWidth + static_cast<size_t>(area.left)) * 4;
    // Skips what clipping cut off: with oy = -3 and area.top = 0 the copy starts at image row 3.
    const uint32_t* src = &c.image[static_cast<size_t>(y - oy) * c.width + (area.left - ox)];
    for (int32_t x = area.left; x < area.right; ++x, ++src, dst += 4) {
      // Premultiplied ARGB.
      const uint32_t p = *src;
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      const uint32_t inv = 255 - a;
      // Adding 127 rounds to nearest: half-opaque white (0x80808080) over 200 gives 128 + (200 *
      // 127 + 127) / 255 = 228.
      dst[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + (dst[0] * inv + 127) / 255));
      dst[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (dst[1] * inv + 127) / 255));
      dst[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (dst[2] * inv + 127) / 255));
    }
  }
}

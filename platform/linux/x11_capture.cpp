// Capture of the root window: the MIT-SHM surfaces, whole and part copies
// and the damage that says which parts changed. The connection and its
// event pump are in x11_thread_connection.cpp, the pointer overlay in
// x11_cursor.cpp, the monitors in x11_monitors.cpp.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_thread_connection.h"
#include "platform/x11_screen.h"

namespace {

bool IsBgrx(Display* dpy) {
  int scr = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, scr);
  int depth = DefaultDepth(dpy, scr);
  return (depth == 24 || depth == 32) && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 &&
         v->blue_mask == 0xFF && ImageByteOrder(dpy) == LSBFirst;
}

}  // namespace

struct ScreenCapturer::Shm {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;

  // Null when the server cannot share memory with us.
  static Shm* Create(Display* dpy, int32_t w, int32_t h) {
    auto* s = new Shm;
    s->dpy = dpy;
    s->info.shmid = -1;
    int scr = DefaultScreen(dpy);
    s->image =
        XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                        nullptr, &s->info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    bool ok = s->image && s->image->bits_per_pixel == 32 && s->image->bytes_per_line == w * 4;
    if (ok) {
      s->info.shmid =
          shmget(IPC_PRIVATE, static_cast<size_t>(w) * static_cast<size_t>(h) * 4, IPC_CREAT | 0600);
      ok = s->info.shmid >= 0;
    }
    if (ok) {
      s->info.shmaddr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
      ok = s->info.shmaddr != reinterpret_cast<char*>(-1);
      if (!ok) s->info.shmaddr = nullptr;
    }
    if (ok) {
      s->image->data = s->info.shmaddr;
      s->info.readOnly = False;
      XErrorTrap trap(dpy);
      XShmAttach(dpy, &s->info);
      ok = trap.Finish();  // BadAccess when the server cannot share memory
      s->attached = ok;
    }
    // Marked for removal now, so the segment goes away with the last detach
    // even if the process dies.
    if (s->info.shmid >= 0) shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (!ok) {
      Destroy(s);
      return nullptr;
    }
    return s;
  }

  static void Destroy(Shm* s) {
    if (!s) return;
    if (s->attached && s->dpy == t_conn.dpy) {
      XShmDetach(s->dpy, &s->info);
      XSync(s->dpy, False);
    }
    if (s->image) {
      s->image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(s->image);
    }
    if (s->info.shmaddr) shmdt(s->info.shmaddr);
    delete s;
  }
};
ScreenCapturer::ScreenCapturer(CaptureOptions options) : options_(options), cursor_(new CursorState) {}

ScreenCapturer::~ScreenCapturer() {
  Release();
  delete cursor_;
}

bool ScreenCapturer::TracksDamage() const { return options_.useDamage && t_conn.dpy && t_conn.hasDamage; }

bool ScreenCapturer::WaitForChange(uint32_t ms, int wakeFd) {
  Display* dpy = t_conn.dpy;
  if (!dpy) return false;
  PumpEvents();
  if (t_conn.damaged || t_conn.cursorShapeChanged || t_conn.pointerMoved || t_conn.screenChanged) return true;
  if (!TracksDamage() || !valid_) return true;  // nothing to wait for: capture again
  const uint64_t now = NowMs(), due = lastWholeMs_ + options_.fullCheckMs;
  if (now >= due) return true;
  uint64_t wait = std::min<uint64_t>(ms, due - now);
  // Without XInput 2 nothing reports pointer motion: look again soon.
  if (t_conn.hasFixes && !t_conn.hasXi) wait = std::min<uint64_t>(wait, 30);
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait));
  return true;
}

void ScreenCapturer::DropDamage() {
  Display* dpy = t_conn.dpy;
  if (!dpy || !t_conn.damage) return;
  XSync(dpy, False);
  PumpEvents();
  XDamageSubtract(dpy, t_conn.damage, 0, 0);
  XSync(dpy, False);
  PumpEvents();
  t_conn.damaged = false;
}

void ScreenCapturer::Release() {
  Shm::Destroy(shm_);
  Shm::Destroy(scratch_);
  shm_ = scratch_ = nullptr;
  plain_.clear();
  plain_.shrink_to_fit();
  pixels_ = nullptr;
  width_ = 0;
  height_ = 0;
  valid_ = false;
  if (cursor_) cursor_->drawn = {};
}

bool ScreenCapturer::Rebuild(int32_t w, int32_t h) {
  Release();
  Display* dpy = ThreadDisplay();
  if (!dpy) return false;
  if (t_conn.hasShm) {
    shm_ = Shm::Create(dpy, w, h);
    if (shm_) {
      pixels_ = reinterpret_cast<uint8_t*>(shm_->info.shmaddr);
      // Parts land here and are copied into place; without it parts come
      // through plain image requests.
      if (TracksDamage()) scratch_ = Shm::Create(dpy, w, h);
    } else {
      t_conn.hasShm = false;  // fall back to plain image requests
    }
  }
  if (!shm_) {
    try {
      plain_.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    } catch (...) {
      return false;
    }
    pixels_ = plain_.data();
  }
  width_ = w;
  height_ = h;
  ++builds_;
  return true;
}

bool ScreenCapturer::CopyWhole(const MonitorRect& rect) {
  Display* dpy = t_conn.dpy;
  ++copies_;
  if (shm_) {
    XErrorTrap trap(dpy);
    Bool got = XShmGetImage(dpy, DefaultRootWindow(dpy), shm_->image, rect.left, rect.top, AllPlanes);
    // BadMatch when the rectangle is not inside the root window.
    return trap.Finish() && got;
  }
  return CopyPart(rect, MonitorRect{0, 0, width_, height_});
}

// part is in buffer coordinates.
bool ScreenCapturer::CopyPart(const MonitorRect& rect, const MonitorRect& part) {
  Display* dpy = t_conn.dpy;
  Window root = DefaultRootWindow(dpy);
  const int32_t w = part.Width(), h = part.Height();
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  uint8_t* dst = pixels_ + (static_cast<size_t>(part.top) * width_ + static_cast<size_t>(part.left)) * 4;
  const size_t stride = static_cast<size_t>(width_) * 4;
  ++copies_;
  if (scratch_) {
    int scr = DefaultScreen(dpy);
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)),
                                  ZPixmap, scratch_->info.shmaddr, &scratch_->info, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h));
    if (!img) return false;
    bool ok = img->bits_per_pixel == 32 && img->bytes_per_line == w * 4;
    if (ok) {
      XErrorTrap trap(dpy);
      Bool got = XShmGetImage(dpy, root, img, rect.left + part.left, rect.top + part.top, AllPlanes);
      ok = trap.Finish() && got;
    }
    if (ok)
      for (int32_t y = 0; y < h; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * stride, img->data + static_cast<size_t>(y) * rowBytes,
                    rowBytes);
    img->data = nullptr;
    XDestroyImage(img);
    return ok;
  }
  XErrorTrap trap(dpy);
  XImage* img = XGetImage(dpy, root, rect.left + part.left, rect.top + part.top, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  bool ok = trap.Finish() && img && img->bits_per_pixel == 32 && img->bytes_per_line >= w * 4;
  if (ok)
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * stride,
                  img->data + static_cast<size_t>(y) * img->bytes_per_line, rowBytes);
  if (img) XDestroyImage(img);
  return ok;
}

namespace {

// Grains flagged in mask (gx x gy) as rectangles: runs of each grain row,
// a run extended downwards while the next row has exactly the same run.
void MaskRects(const std::vector<uint8_t>& mask, int32_t gx, int32_t gy, int32_t grain, int32_t w, int32_t h,
               std::vector<MonitorRect>& out) {
  out.clear();
  std::vector<size_t> open, next;  // rectangles ending at the previous row
  for (int32_t r = 0; r < gy; ++r) {
    next.clear();
    const uint8_t* row = &mask[static_cast<size_t>(r) * gx];
    for (int32_t c = 0; c < gx;) {
      if (!row[c]) {
        ++c;
        continue;
      }
      int32_t e = c + 1;
      while (e < gx && row[e]) ++e;
      const int32_t x0 = c * grain, x1 = std::min(e * grain, w);
      const int32_t y1 = std::min((r + 1) * grain, h);
      bool extended = false;
      for (size_t k : open) {
        MonitorRect& o = out[k];
        if (o.left == x0 && o.right == x1) {
          o.bottom = y1;
          next.push_back(k);
          extended = true;
          break;
        }
      }
      if (!extended) {
        out.push_back(MonitorRect{x0, r * grain, x1, y1});
        next.push_back(out.size() - 1);
      }
      c = e;
    }
    open.swap(next);
  }
}

// Above this many parts, or this share of the rectangle, one whole copy is
// cheaper than a request per part.
constexpr size_t kMaxParts = 24;
constexpr int64_t kWholeShare = 2;  // 1 / kWholeShare of the area

}  // namespace

bool ScreenCapturer::Capture(const MonitorRect& rect) {
  int32_t w = rect.Width(), h = rect.Height();
  if (w <= 0 || h <= 0) return false;
  Display* dpy = ThreadDisplay();
  if (!dpy || !IsBgrx(dpy)) return false;
  PumpEvents();
  if (!pixels_ || w != width_ || h != height_) {
    if (!Rebuild(w, h)) return false;
  }
  const bool damage = options_.useDamage && EnsureDamage(dpy);
  const uint64_t now = NowMs();
  const bool whole = !damage || !valid_ || !(rect == rect_) || now - lastWholeMs_ >= options_.fullCheckMs;

  // What changed, in grains of the buffer; the damage is taken before the
  // copy, so anything drawn after it is reported again next time.
  constexpr int32_t g = CaptureChanges::kChangeGrain;
  const int32_t gx = (w + g - 1) / g, gy = (h + g - 1) / g;
  bool anyDamage = false;
  if (damage && (t_conn.damaged || whole)) {
    t_conn.damaged = false;
    XDamageSubtract(dpy, t_conn.damage, 0, t_conn.region);
    if (!whole) {
      int n = 0;
      XRectangle* parts = XFixesFetchRegion(dpy, t_conn.region, &n);
      mask_.assign(static_cast<size_t>(gx) * static_cast<size_t>(gy), 0);
      for (int i = 0; i < n; ++i) {
        const MonitorRect c = ClipRect(
            MonitorRect{parts[i].x - rect.left, parts[i].y - rect.top,
                        parts[i].x - rect.left + parts[i].width, parts[i].y - rect.top + parts[i].height},
            w, h);
        if (c.Width() <= 0) continue;
        anyDamage = true;
        for (int32_t r = c.top / g; r <= (c.bottom - 1) / g; ++r)
          std::memset(&mask_[static_cast<size_t>(r) * gx + c.left / g], 1,
                      static_cast<size_t>((c.right - 1) / g - c.left / g + 1));
      }
      if (parts) XFree(parts);
    }
  }
  const bool cursorMoved = cursor_->Update();
  if (!whole && !anyDamage && !cursorMoved) {
    changes_.full = false;
    changes_.rects.clear();
    return true;
  }

  const MonitorRect oldCursor = cursor_->drawn;
  cursor_->RestoreUnder(pixels_, width_);
  changes_.rects.clear();
  bool ok = true;
  if (whole) {
    ok = CopyWhole(rect);
    if (ok) lastWholeMs_ = now;
  } else if (anyDamage) {
    MaskRects(mask_, gx, gy, g, w, h, changes_.rects);
    int64_t area = 0;
    for (const MonitorRect& r : changes_.rects) area += static_cast<int64_t>(r.Width()) * r.Height();
    if (changes_.rects.size() > kMaxParts || area * kWholeShare >= static_cast<int64_t>(w) * h) {
      ok = CopyWhole(rect);
    } else {
      for (const MonitorRect& r : changes_.rects)
        if (ok) ok = CopyPart(rect, r);
    }
  }
  if (!ok) {
    valid_ = false;  // the next capture copies everything
    cursor_->drawn = {};
    return false;
  }
  rect_ = rect;
  valid_ = true;
  cursor_->Draw(pixels_, width_, height_, rect);
  changes_.full = whole;
  if (!whole && cursorMoved) {
    if (oldCursor.Width() > 0) changes_.rects.push_back(oldCursor);
    if (cursor_->drawn.Width() > 0) changes_.rects.push_back(cursor_->drawn);
  }
  return true;
}

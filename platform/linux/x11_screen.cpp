#include "platform/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

std::vector<MonitorRect> OrderMonitors(const std::vector<MonitorEntry>& entries, const MonitorRect& screen) {
  std::vector<MonitorRect> list;
  list.reserve(entries.size() + 1);
  for (const MonitorEntry& e : entries) {
    if (e.primary)
      list.insert(list.begin(), e.rect);
    else
      list.push_back(e.rect);
  }
  if (list.empty()) list.push_back(screen);
  return list;
}

MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list, const MonitorRect& virtualScreen) {
  if (index == -1 && list.size() >= 2) return virtualScreen;
  if (index >= 0 && static_cast<size_t>(index) < list.size()) return list[static_cast<size_t>(index)];
  if (!list.empty()) return list[0];
  return virtualScreen;
}

int ReportedMonitorIndex(int index, const std::vector<MonitorRect>& list) {
  if (index == -1 && list.size() >= 2) return -1;
  if (index >= 0 && static_cast<size_t>(index) < list.size()) return index;
  return 0;
}

namespace {

// One connection per thread: Xlib displays are not shared between the
// capture thread and anyone else.
struct ThreadConnection {
  Display* dpy = nullptr;
  bool hasShm = false;
  bool hasFixes = false;
  bool hasMonitors = false;  // XRandR 1.5
  ~ThreadConnection() {
    if (dpy) XCloseDisplay(dpy);
  }
};
thread_local ThreadConnection t_conn;

// X errors on a display that is inside an ErrorTrap are recorded instead of
// ending the process; all others go to the handler that was there before.
thread_local Display* t_trapDisplay = nullptr;
thread_local int t_trapError = 0;
XErrorHandler g_previousHandler = nullptr;
std::once_flag g_handlerOnce;

int TrapHandler(Display* dpy, XErrorEvent* ev) {
  if (dpy == t_trapDisplay) {
    if (t_trapError == 0) t_trapError = ev->error_code;
    return 0;
  }
  return g_previousHandler ? g_previousHandler(dpy, ev) : 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy) {
    XSync(dpy_, False);  // errors of earlier requests are not ours
    t_trapDisplay = dpy_;
    t_trapError = 0;
  }
  ~ErrorTrap() {
    if (t_trapDisplay == dpy_) Finish();
  }
  // Waits for the server to process everything sent so far; true without error.
  bool Finish() {
    XSync(dpy_, False);
    bool ok = t_trapError == 0;
    t_trapDisplay = nullptr;
    t_trapError = 0;
    return ok;
  }

 private:
  Display* dpy_;
};

Display* ThreadDisplay() {
  if (t_conn.dpy) return t_conn.dpy;
  std::call_once(g_handlerOnce, [] { g_previousHandler = XSetErrorHandler(TrapHandler); });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  t_conn.dpy = dpy;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  t_conn.hasShm = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
  int evBase = 0, errBase = 0;
  if (XFixesQueryExtension(dpy, &evBase, &errBase)) {
    major = 4;
    minor = 0;
    t_conn.hasFixes = XFixesQueryVersion(dpy, &major, &minor) != 0 && major >= 2;
  }
  if (XRRQueryExtension(dpy, &evBase, &errBase)) {
    major = 0;
    minor = 0;
    if (XRRQueryVersion(dpy, &major, &minor)) t_conn.hasMonitors = major > 1 || (major == 1 && minor >= 5);
  }
  return dpy;
}

bool RootSize(Display* dpy, int32_t& w, int32_t& h) {
  // Asked each time: the cached screen size in Display lags behind changes.
  Window root = DefaultRootWindow(dpy);
  Window rootRet = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, root, &rootRet, &x, &y, &width, &height, &border, &depth)) return false;
  w = static_cast<int32_t>(width);
  h = static_cast<int32_t>(height);
  return true;
}

bool IsBgrx(Display* dpy) {
  int scr = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, scr);
  int depth = DefaultDepth(dpy, scr);
  return (depth == 24 || depth == 32) && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF &&
         ImageByteOrder(dpy) == LSBFirst;
}

}  // namespace

MonitorRect VirtualScreenRect() {
  Display* dpy = ThreadDisplay();
  int32_t w = 0, h = 0;
  if (!dpy || !RootSize(dpy, w, h)) return {};
  return MonitorRect{0, 0, w, h};
}

std::vector<MonitorRect> EnumerateMonitors() {
  Display* dpy = ThreadDisplay();
  if (!dpy) return {};
  std::vector<MonitorEntry> entries;
  if (t_conn.hasMonitors) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    if (info) {
      for (int i = 0; i < n; ++i) {
        if (info[i].width <= 0 || info[i].height <= 0) continue;
        entries.push_back(MonitorEntry{
            MonitorRect{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height},
            info[i].primary != 0});
      }
      XRRFreeMonitors(info);
    }
  }
  return OrderMonitors(entries, VirtualScreenRect());
}

MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list) {
  if (index == -1 && list.size() >= 2) return SelectCaptureRect(index, list, VirtualScreenRect());
  return SelectCaptureRect(index, list, list.empty() ? VirtualScreenRect() : MonitorRect{});
}

struct ScreenCapturer::Shm {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
};

ScreenCapturer::ScreenCapturer() = default;

ScreenCapturer::~ScreenCapturer() { Release(); }

void ScreenCapturer::Release() {
  if (shm_) {
    if (shm_->attached && shm_->dpy == t_conn.dpy) {
      XShmDetach(shm_->dpy, &shm_->info);
      XSync(shm_->dpy, False);
    }
    if (shm_->image) {
      shm_->image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(shm_->image);
    }
    if (shm_->info.shmaddr && shm_->info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_->info.shmaddr);
    delete shm_;
    shm_ = nullptr;
  }
  plain_.clear();
  plain_.shrink_to_fit();
  pixels_ = nullptr;
  width_ = 0;
  height_ = 0;
}

bool ScreenCapturer::Rebuild(int32_t w, int32_t h) {
  Release();
  Display* dpy = ThreadDisplay();
  if (!dpy) return false;
  if (t_conn.hasShm) {
    auto* s = new Shm;
    s->dpy = dpy;
    s->info.shmid = -1;
    int scr = DefaultScreen(dpy);
    s->image = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                               nullptr, &s->info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    bool ok = s->image && s->image->bits_per_pixel == 32 && s->image->bytes_per_line == w * 4;
    if (ok) {
      s->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(w) * static_cast<size_t>(h) * 4, IPC_CREAT | 0600);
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
      ErrorTrap trap(dpy);
      XShmAttach(dpy, &s->info);
      ok = trap.Finish();  // BadAccess when the server cannot share memory
      s->attached = ok;
    }
    // Marked for removal now, so the segment goes away with the last detach
    // even if the process dies.
    if (s->info.shmid >= 0) shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (ok) {
      shm_ = s;
      pixels_ = reinterpret_cast<uint8_t*>(s->info.shmaddr);
    } else {
      shm_ = s;
      Release();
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

bool ScreenCapturer::Capture(const MonitorRect& rect) {
  int32_t w = rect.Width(), h = rect.Height();
  if (w <= 0 || h <= 0) return false;
  Display* dpy = ThreadDisplay();
  if (!dpy || !IsBgrx(dpy)) return false;
  if (!pixels_ || w != width_ || h != height_) {
    if (!Rebuild(w, h)) return false;
  }
  Window root = DefaultRootWindow(dpy);
  if (shm_) {
    ErrorTrap trap(dpy);
    Bool got = XShmGetImage(dpy, root, shm_->image, rect.left, rect.top, AllPlanes);
    // BadMatch when the rectangle is not inside the root window.
    if (!trap.Finish() || !got) return false;
  } else {
    ErrorTrap trap(dpy);
    XImage* img = XGetImage(dpy, root, rect.left, rect.top, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    bool ok = trap.Finish() && img && img->bits_per_pixel == 32 && img->bytes_per_line >= w * 4;
    if (ok) {
      for (int32_t y = 0; y < h; ++y)
        std::memcpy(pixels_ + static_cast<size_t>(y) * w * 4, img->data + static_cast<size_t>(y) * img->bytes_per_line,
                    static_cast<size_t>(w) * 4);
    }
    if (img) XDestroyImage(img);
    if (!ok) return false;
  }
  DrawCursor(rect);
  return true;
}

void ScreenCapturer::DrawCursor(const MonitorRect& rect) {
  if (!t_conn.hasFixes) return;
  Display* dpy = t_conn.dpy;
  XFixesCursorImage* cur = XFixesGetCursorImage(dpy);
  if (!cur) return;
  // Top-left of the cursor image in buffer coordinates.
  int32_t ox = cur->x - cur->xhot - rect.left;
  int32_t oy = cur->y - cur->yhot - rect.top;
  int32_t cw = cur->width, ch = cur->height;
  int32_t x0 = std::max(0, -ox), y0 = std::max(0, -oy);
  int32_t x1 = std::min(cw, width_ - ox), y1 = std::min(ch, height_ - oy);
  for (int32_t cy = y0; cy < y1; ++cy) {
    uint8_t* dst = pixels_ + (static_cast<size_t>(oy + cy) * width_ + static_cast<size_t>(ox + x0)) * 4;
    const unsigned long* src = cur->pixels + static_cast<size_t>(cy) * cw + x0;
    for (int32_t cx = x0; cx < x1; ++cx, ++src, dst += 4) {
      // Premultiplied ARGB in the low 32 bits.
      uint32_t p = static_cast<uint32_t>(*src);
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint32_t inv = 255 - a;
      dst[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + (dst[0] * inv + 127) / 255));
      dst[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (dst[1] * inv + 127) / 255));
      dst[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (dst[2] * inv + 127) / 255));
    }
  }
  XFree(cur);
}

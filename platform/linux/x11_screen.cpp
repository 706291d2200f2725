/*
 * Captures a rectangle of the root window into a buffer of 4-byte pixels and lists the monitors to
 * choose from. Capture turns the thread's X events into flags, takes the reported damage, removes
 * the old pointer image from the buffer, copies the whole rectangle or just the changed parts,
 * blends the pointer in and leaves the changed areas in changes_. Connection, extension state and
 * flags live in the thread-local t_conn, so a capturer's shared memory belongs to the thread that
 * created it. WaitForChange needs the connection that Capture or a monitor query opens.
 */
#include "platform/x11_screen.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XInput2.h>
#include <sys/ipc.h>
#include <poll.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

// Puts the primary monitor first and keeps the order of the others: A, B (primary), C becomes B,
// A, C. The result has at least one entry, because the screen stands in for an empty list.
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

// Index -1 means all monitors, but only when there are two or more. Other indexes without a
// monitor fall back to the first: with two monitors, 5 gives list[0], and so does -1 with a single
// one.
MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list, const MonitorRect& virtualScreen) {
  if (index == -1 && list.size() >= 2) return virtualScreen;
  if (index >= 0 && static_cast<size_t>(index) < list.size()) return list[static_cast<size_t>(index)];
  if (!list.empty()) return list[0];
  return virtualScreen;
}

// Follows the same cases as SelectCaptureRect, so the number names the rectangle that was really
// chosen; an empty list gives 0.
int ReportedMonitorIndex(int index, const std::vector<MonitorRect>& list) {
  if (index == -1 && list.size() >= 2) return -1;
  if (index >= 0 && static_cast<size_t>(index) < list.size()) return index;
  return 0;
}

namespace {

// The steady clock does not jump when the system time is set, so differences between two calls can
// be used as intervals.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Monitors and the root size are asked again after a RandR event and at
// least this often (monitor changes made by some tools send no event).
constexpr uint64_t kMonitorRefreshMs = 2000;

// One connection per thread: Xlib displays are not shared between the
// capture thread and anyone else. Events of the extensions are read here
// and left as flags for the capturer.
struct ThreadConnection {
  std::unique_ptr<XConnection> conn;
  Display* dpy = nullptr;
  bool hasShm = false;
  bool hasFixes = false;
  bool hasMonitors = false;  // XRandR 1.5
  int fixesEvent = 0;
  bool hasRandr = false;
  int randrEvent = 0;
  bool hasDamage = false;
  int damageEvent = 0;
  // Both ids stay 0 until EnsureDamage has created the two objects.
  Damage damage = 0;
  XserverRegion region = 0;
  bool hasXi = false;  // XInput 2 raw motion tells when the pointer moved
  int xiOpcode = 0;
  // Kept per connection rather than per capturer, since the selection is made on the connection.
  bool cursorSelected = false;

  // Set by PumpEvents.
  bool damaged = false;
  // These flags start as true so that the first look asks the server instead of waiting for an
  // event.
  bool cursorShapeChanged = true;
  bool pointerMoved = true;
  bool screenChanged = true;

  std::vector<MonitorRect> monitors;
  MonitorRect root;
  uint64_t monitorsAt = 0;

  // The body runs before conn is destroyed, so the display is still open for these requests.
  ~ThreadConnection() {
    if (!dpy) return;
    if (damage) XDamageDestroy(dpy, damage);
    if (region) XFixesDestroyRegion(dpy, region);
  }
};
thread_local ThreadConnection t_conn;

// Opens the connection on a thread's first call and finds out once which extensions it can use.
// After a failed open dpy stays null, so the next call tries again.
Display* ThreadDisplay() {
  if (t_conn.dpy) return t_conn.dpy;
  t_conn.conn = XConnection::Open();
  if (!t_conn.conn) return nullptr;
  Display* dpy = t_conn.conn->get();
  t_conn.dpy = dpy;
  Window root = DefaultRootWindow(dpy);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  t_conn.hasShm = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
  int evBase = 0, errBase = 0;
  if (XFixesQueryExtension(dpy, &evBase, &errBase)) {
    major = 4;
    minor = 0;
    // Version 2 brought the region objects that damage tracking needs.
    t_conn.hasFixes = XFixesQueryVersion(dpy, &major, &minor) != 0 && major >= 2;
    t_conn.fixesEvent = evBase;
  }
  if (XRRQueryExtension(dpy, &evBase, &errBase)) {
    major = 0;
    minor = 0;
    if (XRRQueryVersion(dpy, &major, &minor)) {
      // Monitor objects came with XRandR 1.5, the CRTC and output events selected below with 1.2.
      t_conn.hasMonitors = major > 1 || (major == 1 && minor >= 5);
      t_conn.hasRandr = major > 1 || (major == 1 && minor >= 2);
      t_conn.randrEvent = evBase;
      if (t_conn.hasRandr)
        XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
  }
  // Damage regions are fetched through XFixes regions.
  if (t_conn.hasFixes && XDamageQueryExtension(dpy, &evBase, &errBase)) {
    major = 1;
    minor = 1;
    t_conn.hasDamage = XDamageQueryVersion(dpy, &major, &minor) != 0;
    t_conn.damageEvent = evBase;
  }
  int xiEvent = 0;
  // The opcode is kept because XInput 2 events arrive as generic events, which PumpEvents tells
  // apart by it.
  if (XQueryExtension(dpy, "XInputExtension", &t_conn.xiOpcode, &xiEvent, &errBase)) {
    major = 2;
    minor = 0;
    // The client has to announce its XInput 2 version before it may select such events.
    if (XIQueryVersion(dpy, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      // XISelectEvents has no reply, so the trap is what shows whether the server accepted the
      // selection.
      XErrorTrap trap(dpy);
      XISelectEvents(dpy, root, &mask, 1);
      t_conn.hasXi = trap.Finish();
    }
  }
  return dpy;
}

// Reads what has arrived without waiting; sends nothing when nothing did.
void PumpEvents() {
  Display* dpy = t_conn.dpy;
  if (!dpy) return;
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (t_conn.hasDamage && ev.type == t_conn.damageEvent + XDamageNotify) {
      // Just a note that there is damage; Capture fetches the region itself.
      t_conn.damaged = true;
    } else if (t_conn.hasFixes && ev.type == t_conn.fixesEvent + XFixesCursorNotify) {
      t_conn.cursorShapeChanged = true;
    } else if (t_conn.hasRandr && (ev.type == t_conn.randrEvent + RRScreenChangeNotify ||
                                   ev.type == t_conn.randrEvent + RRNotify)) {
      // Brings Xlib's own record of the screen configuration up to date.
      XRRUpdateConfiguration(&ev);
      t_conn.screenChanged = true;
    } else if (ev.type == GenericEvent && ev.xcookie.extension == t_conn.xiOpcode) {
      // Raw motion is the one XInput event selected here, so its type needs no check. The position
      // is asked for later, in UpdateCursor.
      t_conn.pointerMoved = true;
    }
  }
}

// The root window's damage object, created on first use.
bool EnsureDamage(Display* dpy) {
  if (!t_conn.hasDamage) return false;
  if (t_conn.damage) return true;
  XErrorTrap trap(dpy);
  // NonEmpty sends one event when the damage goes from empty to not empty, then stays silent until
  // it is subtracted. Capture therefore has to subtract, or no further change would be announced.
  Damage d = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
  XserverRegion r = XFixesCreateRegion(dpy, nullptr, 0);
  if (!trap.Finish()) {
    // Gives up damage tracking for this thread's connection; from then on each capture copies the
    // whole rectangle.
    t_conn.hasDamage = false;
    return false;
  }
  t_conn.damage = d;
  t_conn.region = r;
  t_conn.damaged = true;  // whatever came before is unknown
  return true;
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

// True when a pixel lies in memory as blue, green, red, unused: 0x112233 is stored as 33 22 11.
// DrawCursor relies on this byte order when it blends.
bool IsBgrx(Display* dpy) {
  int scr = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, scr);
  int depth = DefaultDepth(dpy, scr);
  return (depth == 24 || depth == 32) && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF &&
         ImageByteOrder(dpy) == LSBFirst;
}

}  // namespace

namespace {

// Refreshes the cached root size and monitors when RandR said something
// changed or the cache is old; no request otherwise.
void RefreshScreen(Display* dpy) {
  PumpEvents();
  const uint64_t now = NowMs();
  if (!t_conn.screenChanged && now - t_conn.monitorsAt < kMonitorRefreshMs) return;
  t_conn.screenChanged = false;
  t_conn.monitorsAt = now;
  int32_t w = 0, h = 0;
  // An empty rectangle marks a failed query, which the last line of this function turns into a
  // retry.
  t_conn.root = RootSize(dpy, w, h) ? MonitorRect{0, 0, w, h} : MonitorRect{};
  std::vector<MonitorEntry> entries;
  if (t_conn.hasMonitors) {
    int n = 0;
    // True asks for active monitors only.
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
  // Without monitor information the list is the root rectangle alone.
  t_conn.monitors = OrderMonitors(entries, t_conn.root);
  if (t_conn.root.Width() <= 0) t_conn.screenChanged = true;  // ask again next time
}

}  // namespace

MonitorRect VirtualScreenRect() {
  Display* dpy = ThreadDisplay();
  if (!dpy) return {};
  RefreshScreen(dpy);
  return t_conn.root;
}

std::vector<MonitorRect> EnumerateMonitors() {
  Display* dpy = ThreadDisplay();
  if (!dpy) return {};
  RefreshScreen(dpy);
  return t_conn.monitors;
}

// Asks for the root size only when it can be the result, that is for all monitors together or for
// an empty list; otherwise no request is sent.
MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list) {
  if (index == -1 && list.size() >= 2) return SelectCaptureRect(index, list, VirtualScreenRect());
  return SelectCaptureRect(index, list, list.empty() ? VirtualScreenRect() : MonitorRect{});
}

// One shared memory segment with the XImage that describes it, attached both here and in the
// server. Create undoes a half-finished setup through Destroy, so each field must show truthfully
// how far it got.
struct ScreenCapturer::Shm {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;

  // Null when the server cannot share memory with us.
  static Shm* Create(Display* dpy, int32_t w, int32_t h) {
    auto* s = new Shm;
    s->dpy = dpy;
    // 0 is a valid segment id, so -1 stands for none.
    s->info.shmid = -1;
    int scr = DefaultScreen(dpy);
    s->image = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                               nullptr, &s->info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // The capture code addresses pixels as 4 bytes each, with no padding at the end of a row.
    bool ok = s->image && s->image->bits_per_pixel == 32 && s->image->bytes_per_line == w * 4;
    if (ok) {
      s->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(w) * static_cast<size_t>(h) * 4, IPC_CREAT | 0600);
      ok = s->info.shmid >= 0;
    }
    if (ok) {
      s->info.shmaddr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
      ok = s->info.shmaddr != reinterpret_cast<char*>(-1);
      // shmat reports failure as -1, not null; with null, Destroy does not try to detach it.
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
    // Sends the detach only over the calling thread's own connection; s->dpy is compared, not
    // used, until it matches.
    if (s->attached && s->dpy == t_conn.dpy) {
      XShmDetach(s->dpy, &s->info);
      // Lets the server finish the detach before the local mapping is taken away.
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

// The pointer's image (premultiplied ARGB, as XFixes gives it), where it
// is, and what the buffer held before it was blended in.
struct ScreenCapturer::CursorState {
  // Rows follow each other without padding, width x height entries.
  std::vector<uint32_t> image;
  int32_t width = 0, height = 0, xhot = 0, yhot = 0;
  int32_t x = 0, y = 0;  // hot spot, root coordinates
  bool known = false;
  bool changed = true;   // shape or position since it was last drawn
  MonitorRect drawn;     // buffer coordinates, clipped; empty when none
  // The rows of `drawn`, packed at 4 bytes per pixel; meaningful only while `drawn` is not empty.
  std::vector<uint8_t> under;
};

// Opens no connection; the first Capture does that on its own thread.
ScreenCapturer::ScreenCapturer(CaptureOptions options) : options_(options), cursor_(new CursorState) {}

ScreenCapturer::~ScreenCapturer() {
  Release();
  delete cursor_;
}

// Before the first EnsureDamage this says only that the extension is there; Rebuild uses it at
// that stage to decide on a scratch segment.
bool ScreenCapturer::TracksDamage() const { return options_.useDamage && t_conn.dpy && t_conn.hasDamage; }

// False means there is no connection yet. True does not prove a change: it also comes after the
// time has run out or wakeFd has become readable, and the following Capture finds out what is new.
bool ScreenCapturer::WaitForChange(uint32_t ms, int wakeFd) {
  Display* dpy = t_conn.dpy;
  if (!dpy) return false;
  PumpEvents();
  if (t_conn.damaged || t_conn.cursorShapeChanged || t_conn.pointerMoved || t_conn.screenChanged) return true;
  if (!TracksDamage() || !valid_) return true;  // nothing to wait for: capture again
  const uint64_t now = NowMs(), due = lastWholeMs_ + options_.fullCheckMs;
  if (now >= due) return true;
  // Waits no longer than until the next whole copy is due: with ms = 100 and 40 ms left, it waits
  // 40.
  uint64_t wait = std::min<uint64_t>(ms, due - now);
  // Without XInput 2 nothing reports pointer motion: look again soon.
  if (t_conn.hasFixes && !t_conn.hasXi) wait = std::min<uint64_t>(wait, 30);
  // poll sees the socket but not events Xlib has already queued, which is why PumpEvents has to
  // run first.
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // A negative wakeFd is left out by passing just the first entry.
  poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait));
  return true;
}

// Forgets the damage so far without copying it. The first sync brings in events already on their
// way, the subtraction empties the region, and the second sync collects events sent in between
// before the flag is cleared. What was forgotten reaches the buffer only when it is damaged again
// or with the next whole copy.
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

// Frees the buffers but keeps the connection and the damage object, which belong to the thread.
// pixels_ points into shm_ or plain_ and has to be reset along with them.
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
  // The saved pixels belong to the buffer that is now gone.
  if (cursor_) cursor_->drawn = {};
}

// Leaves valid_ false through Release, so the Capture that called it copies everything into the
// new buffer.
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
      // Applies to the whole thread: later buffers do not try shared memory again.
      t_conn.hasShm = false;  // fall back to plain image requests
    }
  }
  if (!shm_) {
    try {
      plain_.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    } catch (...) {
      // pixels_ is still null here, so the next Capture starts over with Rebuild.
      return false;
    }
    pixels_ = plain_.data();
  }
  width_ = w;
  height_ = h;
  ++builds_;
  return true;
}

// With shared memory the server writes straight into the buffer; otherwise the whole buffer is
// handled as a single part.
bool ScreenCapturer::CopyWhole(const MonitorRect& rect) {
  Display* dpy = t_conn.dpy;
  ++copies_;
  if (shm_) {
    XErrorTrap trap(dpy);
    // This request has a reply, so the trap's Finish needs no extra round trip.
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
  // In a buffer 1920 wide, a part at left 64, top 2 starts at byte (2 * 1920 + 64) * 4 = 15616.
  uint8_t* dst = pixels_ + (static_cast<size_t>(part.top) * width_ + static_cast<size_t>(part.left)) * 4;
  const size_t stride = static_cast<size_t>(width_) * 4;
  ++copies_;
  // The scratch segment is as large as the buffer, so a part clipped to the buffer fits.
  if (scratch_) {
    int scr = DefaultScreen(dpy);
    // Lays an image header of the part's size over the start of the scratch memory, so no new
    // segment is needed. Its rows are w pixels long, not width_, hence the copy row by row.
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                                  scratch_->info.shmaddr, &scratch_->info, static_cast<unsigned>(w),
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
        std::memcpy(dst + static_cast<size_t>(y) * stride, img->data + static_cast<size_t>(y) * rowBytes, rowBytes);
    // The memory is scratch_'s; XDestroyImage would otherwise free it.
    img->data = nullptr;
    XDestroyImage(img);
    return ok;
  }
  XErrorTrap trap(dpy);
  XImage* img = XGetImage(dpy, root, rect.left + part.left, rect.top + part.top, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  // Padding at the end of a row is allowed here, because the copy steps by the image's own
  // bytes_per_line.
  bool ok = trap.Finish() && img && img->bits_per_pixel == 32 && img->bytes_per_line >= w * 4;
  if (ok)
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * stride, img->data + static_cast<size_t>(y) * img->bytes_per_line,
                  rowBytes);
  if (img) XDestroyImage(img);
  return ok;
}

namespace {

// Grains flagged in mask (gx x gy) as rectangles: runs of each grain row,
// a run extended downwards while the next row has exactly the same run.
void MaskRects(const std::vector<uint8_t>& mask, int32_t gx, int32_t gy, int32_t grain, int32_t w, int32_t h,
               std::vector<MonitorRect>& out) {
  // With a grain of 16 in a 40 x 48 buffer, the rows 110, 110, 001 give two rectangles: (0, 0, 32,
  // 32) and (32, 32, 40, 48).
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
      // The last grain may stick out past the buffer, so its edge is cut at w, and below at h.
      const int32_t x0 = c * grain, x1 = std::min(e * grain, w);
      const int32_t y1 = std::min((r + 1) * grain, h);
      bool extended = false;
      for (size_t k : open) {
        MonitorRect& o = out[k];
        // Only an exact match is extended; a wider or narrower run starts a rectangle of its own,
        // which keeps the rectangles from overlapping.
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
    // A rectangle not continued in this row drops out here and cannot grow across a gap.
    open.swap(next);
  }
}

// An empty result has no width and no height, so callers check Width() alone.
MonitorRect Clip(const MonitorRect& r, int32_t w, int32_t h) {
  MonitorRect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, w), std::min(r.bottom, h)};
  if (c.left >= c.right || c.top >= c.bottom) return {};
  return c;
}

// Above this many parts, or this share of the rectangle, one whole copy is
// cheaper than a request per part.
constexpr size_t kMaxParts = 24;
// At 1920 x 1080 the limit is 1036800 changed pixels.
constexpr int64_t kWholeShare = 2;  // 1 / kWholeShare of the area

}  // namespace

// Brings the buffer up to date with the screen. True with changes_.full false and no rectangles
// means nothing changed; after false the buffer's content must not be used.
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
  // Everything is copied when there is no damage tracking, no usable earlier content, a different
  // rectangle, or when the periodic full check is due.
  const bool whole = !damage || !valid_ || !(rect == rect_) || now - lastWholeMs_ >= options_.fullCheckMs;

  // What changed, in grains of the buffer; the damage is taken before the
  // copy, so anything drawn after it is reported again next time.
  constexpr int32_t g = CaptureChanges::kChangeGrain;
  // Rounded up so that a partial grain at the edge counts: 100 pixels in grains of 32 make 4.
  const int32_t gx = (w + g - 1) / g, gy = (h + g - 1) / g;
  bool anyDamage = false;
  // A whole copy also empties the damage, even without an event, so that old damage is not copied
  // a second time later.
  if (damage && (t_conn.damaged || whole)) {
    t_conn.damaged = false;
    // Moves the collected damage into t_conn.region and empties the damage object in one step.
    XDamageSubtract(dpy, t_conn.damage, 0, t_conn.region);
    if (!whole) {
      int n = 0;
      XRectangle* parts = XFixesFetchRegion(dpy, t_conn.region, &n);
      mask_.assign(static_cast<size_t>(gx) * static_cast<size_t>(gy), 0);
      for (int i = 0; i < n; ++i) {
        // Damage comes in root coordinates; the mask uses those of the buffer.
        const MonitorRect c = Clip(MonitorRect{parts[i].x - rect.left, parts[i].y - rect.top,
                                               parts[i].x - rect.left + parts[i].width,
                                               parts[i].y - rect.top + parts[i].height},
                                   w, h);
        if (c.Width() <= 0) continue;
        anyDamage = true;
        // The last grain is found from the last pixel inside: with grains of 32, a bottom of 64
        // ends in row 63 / 32 = 1 and does not flag row 2.
        for (int32_t r = c.top / g; r <= (c.bottom - 1) / g; ++r)
          std::memset(&mask_[static_cast<size_t>(r) * gx + c.left / g], 1,
                      static_cast<size_t>((c.right - 1) / g - c.left / g + 1));
      }
      if (parts) XFree(parts);
    }
  }
  const bool cursorMoved = UpdateCursor();
  // Damage outside the rectangle ends here too. The buffer is left untouched, with the pointer
  // still blended in.
  if (!whole && !anyDamage && !cursorMoved) {
    changes_.full = false;
    changes_.rects.clear();
    return true;
  }

  // Copied first, because RestoreUnderCursor clears `drawn`.
  const MonitorRect oldCursor = cursor_->drawn;
  // Has to come before the copy: afterwards it would put old pixels over new ones. Without it, a
  // partial copy could leave a trace of the old pointer.
  RestoreUnderCursor();
  changes_.rects.clear();
  bool ok = true;
  if (whole) {
    ok = CopyWhole(rect);
    // `now` was read before the copy, so the next full check is not pushed back by the time the
    // copy took.
    if (ok) lastWholeMs_ = now;
  } else if (anyDamage) {
    MaskRects(mask_, gx, gy, g, w, h, changes_.rects);
    int64_t area = 0;
    for (const MonitorRect& r : changes_.rects) area += static_cast<int64_t>(r.Width()) * r.Height();
    if (changes_.rects.size() > kMaxParts || area * kWholeShare >= static_cast<int64_t>(w) * h) {
      // Just a cheaper way to fetch the parts: changes_.rects still lists only them, and the time
      // of the next full check does not move.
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
  // Follows the copy, so that the pixels it saves are the current ones.
  DrawCursor(rect);
  changes_.full = whole;
  // Both places changed, the one the pointer left and the one it now covers. They may overlap
  // damaged parts; after a whole copy `full` already says it all.
  if (!whole && cursorMoved) {
    if (oldCursor.Width() > 0) changes_.rects.push_back(oldCursor);
    if (cursor_->drawn.Width() > 0) changes_.rects.push_back(cursor_->drawn);
  }
  return true;
}

// Asks the server only when XFixes said the shape changed or XInput said
// the pointer moved (every time when XInput 2 is missing).
bool ScreenCapturer::UpdateCursor() {
  // Without XFixes there is no pointer image, so none is drawn.
  if (!t_conn.hasFixes) return false;
  Display* dpy = t_conn.dpy;
  CursorState& c = *cursor_;
  if (!t_conn.cursorSelected) {
    XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
    t_conn.cursorSelected = true;
    // Events cover later changes only; the present shape has to be fetched once without one.
    t_conn.cursorShapeChanged = true;
  }
  if (t_conn.cursorShapeChanged || !c.known) {
    t_conn.cursorShapeChanged = false;
    // The image request also returns the position, so no separate pointer query is needed.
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
    // Each pixel sits in the low 32 bits of an unsigned long, so it is narrowed one by one.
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
  // Set until DrawCursor runs, so a change seen by a capture whose copy then failed is not lost.
  return c.changed;
}

// Uses the row layout that DrawCursor saved: row y of the buffer is row y - d.top of `under`.
void ScreenCapturer::RestoreUnderCursor() {
  CursorState& c = *cursor_;
  const MonitorRect& d = c.drawn;
  if (d.Width() <= 0) return;
  const size_t n = static_cast<size_t>(d.Width()) * 4;
  for (int32_t y = d.top; y < d.bottom; ++y)
    std::memcpy(pixels_ + (static_cast<size_t>(y) * width_ + d.left) * 4, &c.under[(y - d.top) * n], n);
  c.drawn = {};
}

// Expects a buffer without a pointer in it, since whatever it covers is saved as the background.
void ScreenCapturer::DrawCursor(const MonitorRect& rect) {
  CursorState& c = *cursor_;
  c.changed = false;
  c.drawn = {};
  if (!c.known) return;
  // Top-left of the cursor image in buffer coordinates.
  const int32_t ox = c.x - c.xhot - rect.left, oy = c.y - c.yhot - rect.top;
  const MonitorRect area = Clip(MonitorRect{ox, oy, ox + c.width, oy + c.height}, width_, height_);
  if (area.Width() <= 0) return;
  const size_t n = static_cast<size_t>(area.Width()) * 4;
  c.under.resize(n * static_cast<size_t>(area.Height()));
  for (int32_t y = area.top; y < area.bottom; ++y)
    std::memcpy(&c.under[(y - area.top) * n], pixels_ + (static_cast<size_t>(y) * width_ + area.left) * 4, n);
  // Set only once the background is saved, so RestoreUnderCursor finds matching pixels.
  c.drawn = area;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* dst = pixels_ + (static_cast<size_t>(y) * width_ + static_cast<size_t>(area.left)) * 4;
    // Skips the columns and rows that were clipped off: with ox = -10 and area.left = 0, reading
    // starts at image column 10.
    const uint32_t* src = &c.image[static_cast<size_t>(y - oy) * c.width + (area.left - ox)];
    for (int32_t x = area.left; x < area.right; ++x, ++src, dst += 4) {
      // Premultiplied ARGB.
      const uint32_t p = *src;
      const uint32_t a = p >> 24;
      // Fully transparent pixels leave the buffer as it is.
      if (a == 0) continue;
      const uint32_t inv = 255 - a;
      // The colour is already multiplied by its alpha, so only the background is scaled. For
      // 0x80800000 over a red of 100: 128 + (100 * 127 + 127) / 255 = 178. The limit of 255 keeps
      // a colour larger than its alpha from wrapping around; the fourth byte stays as copied.
      dst[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + (dst[0] * inv + 127) / 255));
      dst[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (dst[1] * inv + 127) / 255));
      dst[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (dst[2] * inv + 127) / 255));
    }
  }
}

// Monitors and the root window's size, from XRandR on this thread's
// connection, cached between RandR events.
#include <X11/extensions/Xrandr.h>

#include "platform/linux/x11_thread_connection.h"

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

MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list,
                              const MonitorRect& virtualScreen) {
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

// Monitors and the root size are asked again after a RandR event and at
// least this often (monitor changes made by some tools send no event).
constexpr uint64_t kMonitorRefreshMs = 2000;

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

// Refreshes the cached root size and monitors when RandR said something
// changed or the cache is old; no request otherwise.
void RefreshScreen(Display* dpy) {
  PumpEvents();
  const uint64_t now = NowMs();
  if (!t_conn.screenChanged && now - t_conn.monitorsAt < kMonitorRefreshMs) return;
  t_conn.screenChanged = false;
  t_conn.monitorsAt = now;
  int32_t w = 0, h = 0;
  t_conn.root = RootSize(dpy, w, h) ? MonitorRect{0, 0, w, h} : MonitorRect{};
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

MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list) {
  if (index == -1 && list.size() >= 2) return SelectCaptureRect(index, list, VirtualScreenRect());
  return SelectCaptureRect(index, list, list.empty() ? VirtualScreenRect() : MonitorRect{});
}

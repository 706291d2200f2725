// "mm" messages through the injector (parse, gates, the foreground check
// every 500 ms, XTest) against the bare XTest motion call with the same
// flush, both on one private Xvfb in the same run.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "input/input_injector.h"
#include "input/xvfb_server.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kMessages = 100000;
constexpr int kRounds = 9;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double BareRate(Display* display, const std::vector<std::pair<int, int>>& points) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    const auto& p = points[static_cast<size_t>(i) % points.size()];
    XTestFakeMotionEvent(display, DefaultScreen(display), p.first, p.second, CurrentTime);
    XFlush(display);
  }
  XSync(display, False);
  return kMessages / Seconds(std::chrono::steady_clock::now() - start);
}

double InjectorRate(InputInjector& injector, Display* display, const std::vector<std::string>& messages) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) injector.Handle(messages[static_cast<size_t>(i) % messages.size()], 1);
  // A round trip on another connection: the server has read what came before.
  XSync(display, False);
  return kMessages / Seconds(std::chrono::steady_clock::now() - start);
}

// A client watching the whole screen for motion, as the agent's own window
// does: how many motion events wait in its queue after a flood.
int QueuedMotions(Display* watcher) {
  XSync(watcher, False);
  int motions = 0;
  while (XPending(watcher) > 0) {
    XEvent e;
    XNextEvent(watcher, &e);
    motions += e.type == MotionNotify;
  }
  return motions;
}

Display* OpenWatcher(const std::string& name) {
  Display* watcher = XOpenDisplay(name.c_str());
  if (!watcher) return nullptr;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PointerMotionMask;
  Window pad = XCreateWindow(watcher, DefaultRootWindow(watcher), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(watcher, pad);
  XSync(watcher, False);
  return watcher;
}

// The injector's own cost, on a desktop that sends nothing.
class NullDesktop final : public DesktopInput {
 public:
  MonitorRect ScreenRect() override { return {0, 0, kWidth, kHeight}; }
  void MovePointer(int32_t, int32_t) override {}
  void Button(int, bool) override {}
  void Key(uint8_t, bool) override {}
  void Flush() override {}
  std::optional<ScreenPoint> PointerPosition() override { return ScreenPoint{}; }
  WindowId ForegroundWindow() override { return 0; }
  WindowId WindowAt(ScreenPoint) override { return 0; }
  WindowId TopLevel(WindowId) override { return 0; }
  std::optional<int> WindowOwner(WindowId) override { return 0; }
  WindowId DesktopWindow() override { return 0; }
  bool Activate(WindowId, bool) override { return false; }
};

}  // namespace

int main() {
  auto server = XvfbServer::Start(kWidth, kHeight);
  if (!server) {
    std::fprintf(stderr, "input_bench: cannot start Xvfb\n");
    return 1;
  }
  Display* display = XOpenDisplay(server->DisplayName().c_str());
  auto desktop = OpenX11DesktopInput(server->DisplayName().c_str());
  if (!display || !desktop) {
    std::fprintf(stderr, "input_bench: cannot open the display\n");
    return 1;
  }
  InputInjector injector(std::move(desktop), MakeSystemProcessTable(), false);
  injector.SetGeneration(1);
  injector.SetPermissions(true, true, false);
  injector.SetCaptureRect({0, 0, kWidth, kHeight});

  std::vector<std::string> messages;
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i < 1024; ++i) {
    double x = (i % 97) / 96.0, y = (i % 89) / 88.0;
    char text[64];
    std::snprintf(text, sizeof text, R"({"t":"mm","x":%.6f,"y":%.6f})", x, y);
    messages.emplace_back(text);
    points.emplace_back(static_cast<int>(x * (kWidth - 1)), static_cast<int>(y * (kHeight - 1)));
  }

  // Rounds alternate so that both see the same load; the median of the
  // per-round ratios resists the odd disturbed round.
  double bestBare = 0, bestInjector = 0;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double bare = BareRate(display, points);
    double mine = InjectorRate(injector, display, messages);
    bestBare = std::max(bestBare, bare);
    bestInjector = std::max(bestInjector, mine);
    ratios.push_back(mine / bare);
  }
  std::sort(ratios.begin(), ratios.end());
  double ratio = ratios[ratios.size() / 2];

  InputInjector idle(std::make_unique<NullDesktop>(), MakeSystemProcessTable(), false);
  idle.SetGeneration(1);
  idle.SetPermissions(true, true, false);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages * 10; ++i) idle.Handle(messages[static_cast<size_t>(i) % messages.size()], 1);
  double ownNs = Seconds(std::chrono::steady_clock::now() - start) * 1e9 / (kMessages * 10);

  // A flood of moves: motion events that pile up at a watching client, bare
  // XTest (every move sent) against the injector (moves coalesced).
  Display* watcher = OpenWatcher(server->DisplayName());
  if (!watcher) {
    std::fprintf(stderr, "input_bench: cannot open the watching client\n");
    return 1;
  }
  QueuedMotions(watcher);
  double bareFlood = BareRate(display, points);
  int bareQueued = QueuedMotions(watcher);
  double injectorFlood = InjectorRate(injector, display, messages);
  int injectorQueued = QueuedMotions(watcher);
  XCloseDisplay(watcher);
  std::printf("flood of %d moves: bare XTest %.0f moves/s leaves %d motion events queued at a client; injector "
              "%.0f messages/s leaves %d (%.4f of the bare figure)\n",
              kMessages, bareFlood, bareQueued, injectorFlood, injectorQueued,
              bareQueued > 0 ? static_cast<double>(injectorQueued) / bareQueued : 0.0);

  std::printf("bare XTest motion: %.0f calls/s (best round)\n", bestBare);
  std::printf("injector \"mm\":    %.0f messages/s (best round)\n", bestInjector);
  std::printf("injector's own cost without X: %.0f ns per message\n", ownNs);
  std::printf("ratio %.3f, median of %d rounds (goal >= 0.9): %s\n", ratio, kRounds, ratio >= 0.9 ? "met" : "NOT met");
  XCloseDisplay(display);
  return ratio >= 0.9 ? 0 : 2;
}

// Capture cost on a Wayland session against the X11 backend on the same
// 1280x800 content (the test client's picture), each measured in this run:
//   a frame that changed everywhere, and one 64x64 area that changed.
// Wayland's cost is PipeWire's thread taking the frame in (copy, or the
// comparison where the compositor sends no damage) plus Capture; X11's is
// Capture after the server's damage report. Prints the ratios.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "platform/headless_gnome.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_capture.h"
#include "platform/wayland_pattern.h"
#include "platform/x11_screen.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "input/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
constexpr int kW = 1280, kH = 800, kReps = 20;
volatile int g_sink;

struct Costs {
  double wholeUs = 0, areaUs = 0;
};

// X11: the pattern and its inverse put into the root window by another
// client, then the square toggled; the median Capture after each.
bool X11Costs(Costs& out, std::unique_ptr<XvfbServer>& server) {
  server = XvfbServer::Start(kW, kH);
  if (!server) return false;
  setenv("DISPLAY", server->DisplayName().c_str(), 1);
  Display* painter = XOpenDisplay(nullptr);
  if (!painter) return false;
  const Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);
  std::vector<uint32_t> pixels(size_t(kW) * kH), inverse(pixels.size());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      pixels[size_t(y) * kW + x] = WaylandPatternPixel(x, y);
      inverse[size_t(y) * kW + x] = ~WaylandPatternPixel(x, y) & 0xffffff;
    }
  auto put = [&](std::vector<uint32_t>& src, int x, int y, int w, int h) {
    XImage* img = XCreateImage(painter, DefaultVisual(painter, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(src.data()),
                               kW, kH, 32, kW * 4);
    XPutImage(painter, root, gc, img, x, y, x, y, w, h);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(painter, False);
  };
  put(pixels, 0, 0, kW, kH);
  ScreenCapturer cap;
  const MonitorRect r{0, 0, kW, kH};
  cap.Capture(r);
  std::vector<double> whole, area;
  for (int i = 0; i < kReps; ++i) {
    put(i % 2 ? pixels : inverse, 0, 0, kW, kH);
    cap.WaitForChange(200, -1);
    whole.push_back(MicrosOnce([&] { g_sink = cap.Capture(r); }));
    put(i % 2 ? pixels : inverse, kMarkX, kMarkY, kMarkSize, kMarkSize);
    put(i % 2 ? inverse : pixels, kMarkX, kMarkY, kMarkSize, kMarkSize);
    cap.WaitForChange(200, -1);
    area.push_back(MicrosOnce([&] { g_sink = cap.Capture(r); }));
  }
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  std::sort(whole.begin(), whole.end());
  std::sort(area.begin(), area.end());
  out = {whole[kReps / 2], area[kReps / 2]};
  return true;
}

// Wayland: the client inverts its picture or toggles its square; the
// staging time per frame plus the Capture after it, median.
bool WaylandCosts(Costs& out, std::string& why) {
  auto gnome = HeadlessGnome::Start(kW, kH, why);
  if (!gnome) return false;
  const char* clientPath = std::getenv("RAVO_WAYLAND_CLIENT");
  if (!clientPath) {
    why = "RAVO_WAYLAND_CLIENT is not set";
    return false;
  }
  setenv("QT_QPA_PLATFORM", "wayland", 1);
  ChildProcess client;
  if (!client.Start({clientPath}) ||
      !client.NextMatching([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s)) {
    why = "the Wayland client did not draw";
    return false;
  }
  auto session = MutterSession::Acquire();
  if (!session) {
    why = "no remote-desktop session";
    return false;
  }
  CaptureOptions options;
  options.fullCheckMs = 600000;
  WaylandCapturer cap(session, options);
  const MonitorRect r{0, 0, kW, kH};
  if (!cap.Capture(r)) {
    why = "no frame";
    return false;
  }
  std::this_thread::sleep_for(300ms);
  cap.Capture(r);
  auto measure = [&](const char* command, std::vector<double>& into) {
    const uint64_t frames = cap.Frames(), staged = cap.StagingMicros();
    client.WriteLine(command);
    if (!WaitUntil([&] { return cap.Frames() > frames; }, 5s, {}, 1ms)) return false;
    std::this_thread::sleep_for(30ms);  // let a second frame of the same change land
    const double perFrame = double(cap.StagingMicros() - staged) / double(cap.Frames() - frames);
    into.push_back(perFrame + MicrosOnce([&] { g_sink = cap.Capture(r); }));
    return true;
  };
  std::vector<double> whole, area;
  for (int i = 0; i < kReps; ++i) {
    if (!measure("flip", whole) || !measure("mark", area)) {
      why = "the compositor sent no frame for a change";
      return false;
    }
  }
  std::sort(whole.begin(), whole.end());
  std::sort(area.begin(), area.end());
  out = {whole[kReps / 2], area[kReps / 2]};
  std::printf("  (%llu frames, %llu with damage reports)\n", static_cast<unsigned long long>(cap.Frames()),
              static_cast<unsigned long long>(cap.DamagedFrames()));
  client.Stop(3s);
  return true;
}

}  // namespace

int main() {
  std::printf("capture cost per frame, %dx%d, median of %d\n", kW, kH, kReps);
  Costs x11, wl;
  std::unique_ptr<XvfbServer> xvfb;
  // On a thread of its own, so that the capture's per-thread connection
  // closes while the server still runs.
  bool x11Ok = false;
  std::thread([&] { x11Ok = X11Costs(x11, xvfb); }).join();
  unsetenv("DISPLAY");
  if (!x11Ok) {
    std::printf("  skipped: no Xvfb\n");
    return 0;
  }
  std::string why;
  if (!WaylandCosts(wl, why)) {
    std::printf("  skipped: no headless GNOME session: %s\n", why.c_str());
    return 0;
  }
  std::printf("  whole frame   X11 %8.0f us  Wayland %8.0f us  ratio %.2fx\n", x11.wholeUs, wl.wholeUs,
              wl.wholeUs / x11.wholeUs);
  std::printf("  64x64 area    X11 %8.1f us  Wayland %8.1f us  ratio %.2fx\n", x11.areaUs, wl.areaUs,
              wl.areaUs / x11.areaUs);
  return 0;
}

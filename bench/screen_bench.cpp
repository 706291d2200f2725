// Screen pipeline figures on generated 1920x1080 content, each against a
// reference measured in the same run:
//   unchanged-frame check  vs one memcmp of the two buffers   (goal <= 1.5x)
//   full first frame       vs one JPEG of the whole frame      (goal <= 1.5x;
//                          also shown with 2 and 1 encoding threads)
//   3-line scroll bytes    with vs without scroll detection    (goal >= 5x fewer)
//   colour count           red-only ramp vs grey ramp          (about 1x)
//   capture of the root    vs copying the same bytes in memory (needs $DISPLAY);
//                          an idle capture with damage vs a whole copy; eight
//                          small parts drawn by another client vs a whole copy
#include <X11/Xlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/x11_screen.h"
#include "screen/image_encoder.h"
#include "screen/tile_encoder.h"
#include "screen/worker_pool.h"
#include "bench/timing.h"
#include "tests/screen/frames.h"

namespace {

constexpr int W = 1920, H = 1080;

// Reference and subject run alternately, best of each in microseconds, so
// that a busy machine disturbs both alike.
std::pair<double, double> Compare(const std::function<void()>& reference, const std::function<void()>& subject,
                                  int reps) {
  double ref = 1e18, sub = 1e18;
  for (int i = 0; i < reps; ++i) {
    ref = std::min(ref, MicrosOnce(reference));
    sub = std::min(sub, MicrosOnce(subject));
  }
  return {ref, sub};
}

volatile int g_sink;

struct Content {
  const char* name;
  Frame frame;
};

std::vector<Content> Contents() {
  std::vector<Content> c;
  c.push_back({"desktop", MakeDesktop(W, H)});
  c.push_back({"text", MakeDocument(W, H)});
  c.push_back({"photo", MakePhoto(W, H)});
  return c;
}

void Unchanged(const std::vector<Content>& contents) {
  std::printf("\nunchanged-frame check (goal <= 1.5x one memcmp)\n");
  for (const Content& c : contents) {
    ImageEncoder images;
    TileEncoder enc(images);
    ScreenMessageList msgs;
    for (int i = 0; i < 6; ++i) {  // first frame and refinement done
      msgs.clear();
      enc.EncodeFrame(c.frame.px.data(), W, H, W * 4, msgs);
    }
    std::vector<uint8_t> copy = c.frame.px;
    auto [ref, t] = Compare([&] { g_sink = std::memcmp(copy.data(), c.frame.px.data(), copy.size()); },
                            [&] {
                              msgs.clear();
                              g_sink = enc.EncodeFrame(copy.data(), W, H, W * 4, msgs);
                            },
                            100);
    std::printf("  %-8s memcmp %8.0f us  EncodeFrame %8.0f us  ratio %.2fx  (messages %zu)\n", c.name, ref, t, t / ref,
                msgs.size());
  }
}

void FirstFrame(const std::vector<Content>& contents) {
  std::printf("\nfull first frame (goal <= 1.5x one JPEG of the whole frame, quality 50, 4:2:0)\n");
  std::printf("  encoding threads: automatic = %d here; 2 as on a two-core machine; 1\n",
              std::min(WorkerPool::AvailableCores(), 4));
  tjhandle tj = tjInitCompress();
  unsigned char* buf = tjAlloc(int(tjBufSize(W, H, TJSAMP_420)));
  for (const Content& c : contents) {
    for (int threads : {0, 2, 1}) {
      unsigned long jsize = 0;
      ImageEncoder images;
      EncoderSettings settings;
      settings.threads = threads;
      TileEncoder enc(images, settings);
      ScreenMessageList msgs;
      size_t bytes = 0;
      auto [ref, t] = Compare(
          [&] {
            jsize = tjBufSize(W, H, TJSAMP_420);
            tjCompress2(tj, c.frame.px.data(), W, W * 4, H, TJPF_BGRX, &buf, &jsize, TJSAMP_420, 50, TJFLAG_NOREALLOC);
          },
          [&] {
            enc.Reset();
            msgs.clear();
            enc.EncodeFrame(c.frame.px.data(), W, H, W * 4, msgs);
          },
          20);
      for (auto& m : msgs) bytes += m.size();
      int png = 0;
      for (auto& m : msgs) png += m[0] == 3;
      char label[16];
      std::snprintf(label, sizeof label, threads ? "%d thr" : "auto", threads);
      std::printf("  %-8s %-6s JPEG %8.0f us %8lu B  EncodeFrame %8.0f us %8zu B (%zu rects, %d png)  ratio %.2fx\n",
                  c.name, label, ref, jsize, t, bytes, msgs.size(), png, t / ref);
    }
  }
  tjFree(buf);
  tjDestroy(tj);
}

void Scroll() {
  std::printf("\n3-line scroll of a document (goal >= 5x fewer bytes with detection)\n");
  const Frame doc = MakeDocument(W, H + 200, 11);
  const Frame a = View(doc, 0, H), b = View(doc, 54, H);
  size_t bytesOff = 0;
  for (bool detect : {false, true}) {
    ImageEncoder images;
    EncoderSettings settings;
    settings.scrollDetection = detect;
    ScreenMessageList msgs;
    double best = 1e18;
    for (int rep = 0; rep < 5; ++rep) {
      TileEncoder enc(images, settings);
      ScreenMessageList first;
      enc.EncodeFrame(a.px.data(), W, H, W * 4, first);
      msgs.clear();
      best = std::min(best, MicrosOnce([&] { enc.EncodeFrame(b.px.data(), W, H, W * 4, msgs); }));
    }
    size_t bytes = 0;
    for (auto& m : msgs) bytes += m.size();
    std::printf("  detection %-3s %8zu B in %3zu messages, %8.0f us\n", detect ? "on" : "off", bytes, msgs.size(), best);
    if (!detect)
      bytesOff = bytes;
    else
      std::printf("  ratio %.1fx fewer bytes with detection\n", double(bytesOff) / double(bytes));
  }
}

void ColourCount() {
  std::printf("\ncolour count of a 256x256 ramp of 256 colours (red only vs grey; goal: about 1x)\n");
  ImageEncoder images;
  TileEncoder enc(images);
  Frame grey(256, 256), red(256, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      grey.Set(x, y, Rgb(uint8_t(x), uint8_t(x), uint8_t(x)));
      red.Set(x, y, Rgb(uint8_t(x), 40, 40));
    }
  auto [g, r] = Compare([&] { g_sink = int(enc.CountColours(grey.px.data(), grey.Stride(), 0, 0, 256, 256, 256)); },
                        [&] { g_sink = int(enc.CountColours(red.px.data(), red.Stride(), 0, 0, 256, 256, 256)); }, 50);
  std::printf("  grey %6.0f us  red %6.0f us  ratio %.2fx\n", g, r, r / g);
}

void Capture() {
  std::printf("\ncapture of the 1920x1080 root window (vs memcpy of the same bytes)\n");
  if (!std::getenv("DISPLAY")) {
    std::printf("  skipped: no DISPLAY\n");
    return;
  }
  CaptureOptions whole;
  whole.useDamage = false;
  ScreenCapturer cap(whole);
  MonitorRect r{0, 0, W, H};
  if (!cap.Capture(r)) {
    std::printf("  skipped: capture failed\n");
    return;
  }
  std::vector<uint8_t> src(size_t(W) * H * 4, 7), dst(src.size());
  auto [ref, t] = Compare(
      [&] {
        std::memcpy(dst.data(), src.data(), src.size());
        g_sink = dst[99];
      },
      [&] { g_sink = cap.Capture(r); }, 40);
  std::printf("  memcpy %8.0f us  Capture %8.0f us (shared memory %s)  ratio %.2fx\n", ref, t,
              cap.UsesSharedMemory() ? "yes" : "no", t / ref);
  // With damage, an idle screen: no request at all.
  ScreenCapturer damaged;
  damaged.Capture(r);
  auto [ref2, idle] = Compare([&] { g_sink = cap.Capture(r); }, [&] { g_sink = damaged.Capture(r); }, 40);
  std::printf("  idle capture with damage %6.1f us vs whole copy %6.0f us  ratio %.4fx (%s)\n", idle, ref2,
              idle / ref2, damaged.TracksDamage() ? "damage tracked" : "no XDamage");

  // With damage, eight small parts drawn by another client: a request per
  // part instead of the whole rectangle.
  Display* painter = XOpenDisplay(nullptr);
  if (!painter || !damaged.TracksDamage()) {
    std::printf("  parts: skipped (%s)\n", painter ? "no XDamage" : "no second connection");
    if (painter) XCloseDisplay(painter);
    return;
  }
  const Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);
  double whole3 = 1e18, parts = 1e18;
  uint64_t requests = 0;
  constexpr int kReps = 40;
  for (int i = 0; i < kReps; ++i) {
    whole3 = std::min(whole3, MicrosOnce([&] { g_sink = cap.Capture(r); }));
    XSetForeground(painter, gc, static_cast<unsigned long>(0x203040 + i * 0x010101));
    // One request each: Xlib would merge them into one request, whose
    // damage is their bounding box.
    for (int k = 0; k < 8; ++k) {
      XFillRectangle(painter, root, gc, 100 + k * 200, 100 + (k % 2) * 300, 40, 20);
      XFlush(painter);
    }
    XSync(painter, False);
    damaged.WaitForChange(100, -1);
    const uint64_t before = damaged.CopyRequests();
    parts = std::min(parts, MicrosOnce([&] { g_sink = damaged.Capture(r); }));
    requests += damaged.CopyRequests() - before;
  }
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  std::printf("  8 changed parts with damage %6.1f us vs whole copy %6.0f us  ratio %.4fx (%.1f copy requests)\n",
              parts, whole3, parts / whole3, double(requests) / kReps);
}

}  // namespace

int main() {
  std::vector<Content> contents = Contents();
  Unchanged(contents);
  FirstFrame(contents);
  Scroll();
  ColourCount();
  Capture();
  return 0;
}

// Capture of the real X server (Xvfb) and the monitor choice.
#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and friends as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/x11_screen.h"
#include "screen/screen_canvas.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"
#include "screen/screen_streamer.h"
#include "screen/tile_encoder.h"
#include "support/display.h"

namespace {

TEST(Monitors, PrimaryFirstAndFallback) {
  const MonitorRect a{0, 0, 1280, 1024}, b{1280, 0, 3200, 1080}, c{-1024, 0, 0, 768}, screen{0, 0, 800, 600};
  EXPECT_EQ(OrderMonitors({{a, false}, {b, true}, {c, false}}, screen), (std::vector<MonitorRect>{b, a, c}));
  EXPECT_EQ(OrderMonitors({{a, true}, {b, false}}, screen), (std::vector<MonitorRect>{a, b}));
  EXPECT_EQ(OrderMonitors({}, screen), (std::vector<MonitorRect>{screen}));
}

TEST(Monitors, SelectionAndReportedIndex) {
  const MonitorRect p{0, 0, 1920, 1080}, s{-1280, 100, 0, 1124}, virt{-1280, 0, 1920, 1124};
  const std::vector<MonitorRect> two{p, s}, one{p};
  struct Case {
    int index;
    const std::vector<MonitorRect>* list;
    MonitorRect rect;
    int reported;
  } cases[] = {
      {-1, &two, virt, -1}, {0, &two, p, 0}, {1, &two, s, 1}, {5, &two, p, 0},
      {-2, &two, p, 0},     {-1, &one, p, 0}, {0, &one, p, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectCaptureRect(c.index, *c.list, virt), c.rect) << c.index;
    EXPECT_EQ(ReportedMonitorIndex(c.index, *c.list), c.reported) << c.index;
  }
  EXPECT_EQ(SelectCaptureRect(3, {}, virt), virt);
}

class Capture : public ::testing::Test {
 protected:
  Display* dpy = nullptr;
  Window root = 0;

  void SetUp() override {
    RAVO_SKIP_WITHOUT_DISPLAY();
    // With the support's retries: a busy test server refuses a connection
    // now and then.
    std::string why;
    const char* name = std::getenv("DISPLAY");
    dpy = OpenTestDisplay(name ? name : "", &why);
    ASSERT_NE(dpy, nullptr) << why;
    root = DefaultRootWindow(dpy);
    Cursor cursor = XCreateFontCursor(dpy, XC_left_ptr);
    XDefineCursor(dpy, root, cursor);
    XFreeCursor(dpy, cursor);
    MovePointer(1900, 1060);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  void MovePointer(int x, int y) {
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, x, y);
    XSync(dpy, False);
  }
  // Known pixels straight into the root window.
  void Draw(int x0, int y0, int w, int h, uint32_t (*colour)(int, int)) {
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                               static_cast<char*>(std::malloc(size_t(w) * h * 4)), w, h, 32, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, colour(x, y));
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XPutImage(dpy, root, gc, img, 0, 0, x0, y0, w, h);
    XFreeGC(dpy, gc);
    XDestroyImage(img);
    XSync(dpy, False);
  }
  static uint32_t At(const ScreenCapturer& c, int x, int y) {
    uint32_t v;
    std::memcpy(&v, c.Pixels() + (size_t(y) * c.Width() + x) * 4, 4);
    return v & 0xFFFFFF;
  }
};

uint32_t GetU32Pixel(const ScreenCanvas& c, int x, int y) {
  uint32_t v;
  std::memcpy(&v, c.Pixels() + (size_t(y) * c.Width() + x) * 4, 4);
  return v & 0xFFFFFF;
}

uint32_t Pattern(int x, int y) { return uint32_t(((x * 7) & 255) << 16 | ((y * 3) & 255) << 8 | ((x ^ y) & 255)); }
// Few colours, so it travels as PNG and must arrive exactly.
uint32_t Stripes(int x, int y) { return 0x203040u * uint32_t((x / 10 + y / 7) % 6); }
uint32_t Grey(int, int) { return 0x808080; }

TEST_F(Capture, KnownPatternComesBackExactly) {
  const std::vector<MonitorRect> monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0], (MonitorRect{0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0)}));
  EXPECT_EQ(VirtualScreenRect(), monitors[0]);
  Draw(100, 50, 300, 200, Pattern);
  ScreenCapturer cap;
  // Full screen and an offset rectangle inside it.
  for (MonitorRect r : {monitors[0], MonitorRect{90, 40, 410, 260}}) {
    ASSERT_TRUE(cap.Capture(r));
    ASSERT_EQ(cap.Width(), r.Width());
    ASSERT_EQ(cap.Stride(), r.Width() * 4);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x)
        ASSERT_EQ(At(cap, x + 100 - r.left, y + 50 - r.top), Pattern(x, y)) << x << "," << y;
  }
}

TEST_F(Capture, SurfaceIsRebuiltOnlyWhenTheSizeChanges) {
  ScreenCapturer cap;
  ASSERT_TRUE(cap.Capture({0, 0, 1920, 1080}));
  ASSERT_TRUE(cap.Capture({0, 0, 1920, 1080}));
  EXPECT_EQ(cap.SurfaceBuilds(), 1u);
  const uint8_t* before = cap.Pixels();
  ASSERT_TRUE(cap.Capture({100, 100, 900, 700}));
  EXPECT_EQ(cap.SurfaceBuilds(), 2u);
  EXPECT_EQ(cap.Width(), 800);
  EXPECT_EQ(cap.Height(), 600);
  ASSERT_TRUE(cap.Capture({0, 0, 800, 600}));  // same size elsewhere: reused
  EXPECT_EQ(cap.SurfaceBuilds(), 2u);
  (void)before;
  EXPECT_TRUE(cap.UsesSharedMemory());
}

TEST_F(Capture, FailuresAreFalseNotFatal) {
  ScreenCapturer cap;
  EXPECT_FALSE(cap.Capture({0, 0, 0, 100}));
  EXPECT_FALSE(cap.Capture({10, 10, 5, 20}));
  // Outside the root window: the server answers BadMatch.
  EXPECT_FALSE(cap.Capture({1800, 0, 2100, 300}));
  EXPECT_FALSE(cap.Capture({-50, 0, 250, 300}));
  EXPECT_TRUE(cap.Capture({0, 0, 300, 300})) << "the surface is usable after an error";
}

TEST_F(Capture, CursorIsBlendedAtItsHotSpotAndClipped) {
  Draw(400, 400, 200, 200, Grey);
  MovePointer(500, 500);
  XFixesCursorImage* cur = XFixesGetCursorImage(dpy);
  ASSERT_NE(cur, nullptr);
  ASSERT_EQ(cur->x, 500);
  // Expected: the premultiplied cursor over grey.
  auto expected = [&](int sx, int sy) -> uint32_t {
    int cx = sx - (500 - cur->xhot), cy = sy - (500 - cur->yhot);
    if (cx < 0 || cy < 0 || cx >= cur->width || cy >= cur->height) return 0x808080;
    uint32_t p = uint32_t(cur->pixels[size_t(cy) * cur->width + cx]);
    uint32_t a = p >> 24, out = 0;
    for (int s = 0; s < 24; s += 8) out |= std::min<uint32_t>(255, ((p >> s) & 255) + (0x80 * (255 - a) + 127) / 255) << s;
    return out;
  };
  ScreenCapturer cap;
  // Whole cursor inside; then rectangles whose edge runs through the hot spot.
  int drawn = 0;
  for (MonitorRect r : {MonitorRect{420, 420, 580, 580}, MonitorRect{500, 420, 580, 580}, MonitorRect{420, 420, 501, 501}}) {
    ASSERT_TRUE(cap.Capture(r));
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        ASSERT_EQ(At(cap, x - r.left, y - r.top), expected(x, y)) << x << "," << y;
        drawn += expected(x, y) != 0x808080;
      }
  }
  EXPECT_GT(drawn, 20) << "the cursor is visible";
  XFree(cur);
}

// The whole agent side on the real display: what the viewer decodes is
// what the root window shows.
TEST_F(Capture, StreamedScreenDecodesToTheRootWindow) {
  struct ViewerSink : ScreenSink {
    std::mutex m;
    std::condition_variable cv;
    ScreenCanvas canvas;
    uint32_t lastEnd = 0;
    ScreenStreamer* streamer = nullptr;
    bool SendCtrl(const std::string& text) override {
      std::lock_guard<std::mutex> l(m);
      canvas.ApplyHeaderText(text);
      return true;
    }
    bool SendScreen(const uint8_t* d, size_t n) override {
      std::optional<uint32_t> end;
      {
        std::lock_guard<std::mutex> l(m);
        end = canvas.ApplyMessage(d, n);
        if (end) lastEnd = *end;
      }
      if (end) {
        cv.notify_all();
        streamer->Ack(*end);
      }
      return true;
    }
    size_t ScreenBufferedAmount() override { return 0; }
  } sink;
  Draw(0, 0, 1920, 1080, Grey);
  Draw(300, 200, 300, 200, Stripes);
  ScreenStreamer streamer(sink, nullptr);
  sink.streamer = &streamer;
  streamer.Start();
  auto waitEnd = [&](uint32_t n) {
    std::unique_lock<std::mutex> l(sink.m);
    return sink.cv.wait_for(l, std::chrono::seconds(20), [&] { return sink.lastEnd >= n; });
  };
  ASSERT_TRUE(waitEnd(1));
  {
    std::lock_guard<std::mutex> l(sink.m);
    ASSERT_EQ(sink.canvas.Width(), 1920);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x)
        ASSERT_EQ(GetU32Pixel(sink.canvas, 300 + x, 200 + y), Stripes(x, y)) << x << "," << y;
  }
  // A change on the screen arrives as the next frame.
  Draw(1000, 600, 40, 40, Stripes);
  ASSERT_TRUE(waitEnd(2));
  streamer.Stop();
  std::lock_guard<std::mutex> l(sink.m);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(GetU32Pixel(sink.canvas, 1000 + x, 600 + y), Stripes(x, y));
}

// Damage-driven capture: what the server reports is all that is copied and
// compared, and the safety net finds what it does not report.
class Damaged : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    if (IsSkipped()) return;
    Draw(0, 0, 1920, 1080, Grey);
    MovePointer(960, 900);
  }
  // Captures until the capturer has seen what was drawn (damage events
  // arrive asynchronously), at most 2 s.
  static bool CaptureUntil(ScreenCapturer& cap, const MonitorRect& r, bool (*done)(const CaptureChanges&)) {
    for (int i = 0; i < 100; ++i) {
      if (!cap.Capture(r)) return false;
      if (done(cap.Changes())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static bool Something(const CaptureChanges& c) { return !c.Nothing(); }
  static MonitorRect Bounds(const CaptureChanges& c) {
    MonitorRect b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const MonitorRect& r : c.rects)
      b = {std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
    return b;
  }
  static size_t Bytes(const ScreenMessageList& m) {
    size_t n = 0;
    for (auto& x : m) n += x.size();
    return n;
  }
};

TEST_F(Damaged, IdleScreenCostsNoRequestAndACornerOnlyItsTiles) {
  const MonitorRect screen{0, 0, 1920, 1080};
  ScreenCapturer cap;
  ASSERT_TRUE(cap.Capture(screen));
  if (!cap.TracksDamage()) GTEST_SKIP() << "the X server has no XDamage";
  EXPECT_TRUE(cap.Changes().full) << "the first capture is whole";
  ImageEncoder images;
  TileEncoder enc(images);
  ScreenMessageList out;
  ASSERT_TRUE(enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes()));

  // Idle: nothing copied, nothing reported, nothing encoded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t copies = cap.CopyRequests();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(cap.Capture(screen));
    ASSERT_TRUE(cap.Changes().Nothing()) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cap.CopyRequests(), copies);

  // A change in the bottom right corner: one small copy, its tiles sent.
  Draw(1900, 1070, 20, 10, Stripes);
  ASSERT_TRUE(CaptureUntil(cap, screen, Something));
  EXPECT_FALSE(cap.Changes().full);
  const MonitorRect b = Bounds(cap.Changes());
  EXPECT_GE(b.left, 1888);
  EXPECT_GE(b.top, 1056);
  EXPECT_EQ(cap.CopyRequests(), copies + 1);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(At(cap, 1900 + x, 1070 + y), Stripes(x, y));
  out.clear();
  ASSERT_TRUE(enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(GetU16(&out[0][1]), 1900) << "what changed, no more";
  EXPECT_EQ(GetU16(&out[0][3]), 1070);
}

TEST_F(Damaged, SafetyNetFindsAChangeNoDamageReported) {
  const MonitorRect screen{0, 0, 1920, 1080};
  CaptureOptions o;
  o.fullCheckMs = 400;
  ScreenCapturer cap(o);
  ASSERT_TRUE(cap.Capture(screen));
  if (!cap.TracksDamage()) GTEST_SKIP() << "the X server has no XDamage";
  ImageEncoder images;
  TileEncoder enc(images);
  ScreenMessageList out;
  enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes());
  Draw(600, 300, 40, 40, Stripes);
  cap.DropDamage();  // as a driver that misses damage would
  ASSERT_TRUE(cap.Capture(screen));
  EXPECT_TRUE(cap.Changes().Nothing());
  ASSERT_TRUE(CaptureUntil(cap, screen, [](const CaptureChanges& c) { return c.full; }));
  out.clear();
  ASSERT_TRUE(enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes()));
  ASSERT_EQ(out.size(), 1u) << "the one changed block";
  EXPECT_EQ(GetU16(&out[0][1]), 600);
  EXPECT_EQ(GetU16(&out[0][3]), 300);
}

TEST_F(Damaged, MovingPointerCostsOnlyTheTilesItTouches) {
  const MonitorRect screen{0, 0, 1920, 1080};
  ScreenCapturer cap;
  ASSERT_TRUE(cap.Capture(screen));
  if (!cap.TracksDamage()) GTEST_SKIP() << "the X server has no XDamage";
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";
  ImageEncoder images;
  TileEncoder enc(images);
  ScreenMessageList out;
  enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes());
  XTestFakeMotionEvent(dpy, -1, 900, 500, 0);
  XSync(dpy, False);
  ASSERT_TRUE(CaptureUntil(cap, screen, Something));
  XTestFakeMotionEvent(dpy, -1, 1000, 540, 0);
  XSync(dpy, False);
  ASSERT_TRUE(CaptureUntil(cap, screen, Something));
  EXPECT_FALSE(cap.Changes().full);
  // The old and the new cursor areas, nothing else.
  int64_t area = 0;
  for (const MonitorRect& r : cap.Changes().rects) area += int64_t(r.Width()) * r.Height();
  EXPECT_LE(area, 4 * 64 * 64);
  out.clear();
  ASSERT_TRUE(enc.EncodeFrame(cap.Pixels(), 1920, 1080, 1920 * 4, out, &cap.Changes()));
  EXPECT_LE(out.size(), 4u);
  EXPECT_LT(Bytes(out), 4000u);
  // The picture has the cursor at the new place and none at the old one.
  EXPECT_NE(At(cap, 1000 + 2, 540 + 4), 0x808080u);
  for (int y = 480; y < 520; ++y)
    for (int x = 890; x < 930; ++x) ASSERT_EQ(At(cap, x, y), 0x808080u) << x << "," << y;
}

// The streamer on the real display: an idle screen sends nothing, a change
// in one corner sends that corner.
TEST_F(Damaged, StreamerSendsOnlyWhatChanged) {
  struct CountingSink : ScreenSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> msgs;
    uint32_t lastEnd = 0;
    ScreenStreamer* streamer = nullptr;
    bool SendCtrl(const std::string&) override { return true; }
    bool SendScreen(const uint8_t* d, size_t n) override {
      uint32_t end = 0;
      {
        std::lock_guard<std::mutex> l(m);
        msgs.emplace_back(d, d + n);
        if (n == kFrameEndSize && d[0] == kScreenFrameEnd) end = lastEnd = GetU32(d + 1);
      }
      if (end) {
        cv.notify_all();
        streamer->Ack(end);
      }
      return true;
    }
    size_t ScreenBufferedAmount() override { return 0; }
    bool WaitEnd(uint32_t n) {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, std::chrono::seconds(10), [&] { return lastEnd >= n; });
    }
  } sink;
  MovePointer(1919, 1079);
  ScreenStreamer streamer(sink, nullptr);
  sink.streamer = &streamer;
  streamer.Start();
  ASSERT_TRUE(sink.WaitEnd(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.lastEnd, 1u) << "an idle screen sends nothing";
    sink.msgs.clear();
  }
  Draw(0, 0, 30, 20, Stripes);
  ASSERT_TRUE(sink.WaitEnd(2));
  // Stopping wakes a capture thread asleep on the idle screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  streamer.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  std::lock_guard<std::mutex> l(sink.m);
  ASSERT_EQ(sink.msgs.size(), 2u) << "one rectangle and the frame end";
  EXPECT_EQ(sink.msgs[0][0], kScreenPng);
  EXPECT_EQ(GetU16(&sink.msgs[0][5]), 30);  // what was drawn
  EXPECT_EQ(GetU16(&sink.msgs[0][7]), 20);
}

}  // namespace

// The time from a change on agent A's screen to its appearance in B's LAN
// viewer canvas, against the same change through A's capture and encoder
// alone. A is the real App in LAN-only mode (its listener, LAN password,
// peer session and screen streamer); B is the real LanViewer with its window
// (offscreen), connected over the loopback WebSocket and peer connection
// with A's LAN password. The reference is a second screen streamer on the
// same display whose messages stay in this process and are acknowledged at
// once. Each change is a solid fill of a region in a distinct colour on a
// window of our own; it arrives when B's canvas shows that colour there
// (taken when the frame end is applied), and for the reference when the
// frame end of a frame that paints it is in hand. Both paths see the same
// change; changes are paced so that each is measured alone.
//
// `--each` also prints every change's two times.
//
// Needs an X display with XDamage: $DISPLAY, or a private Xvfb when
// $DISPLAY is unset. Exits 77 when there is
// none, 1 when the run could not be made or a change never arrived.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/ui_dispatch.h"
#include "input/xvfb_server.h"
#include "lan/lan_viewer.h"
#include "lan/lan_viewer_window.h"
#include "screen/screen_canvas.h"
#include "screen/screen_messages.h"
#include "screen/screen_streamer.h"
#include "signaling/signal_messages.h"

// Last: its macros (Bool, Status) clash with Qt's headers.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChanges = 50;
constexpr int kWarmups = 3;             // changes before the measured ones
constexpr int kSide = 128;              // the painted square
constexpr int kArrivalLimitMs = 5000;   // per change
constexpr int kGapMs = 150;             // after each change: longer than a frame interval
constexpr int kSkip = 77;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the X server

// A full-screen window of our own that the changes are painted on.
class Painter {
 public:
  ~Painter() {
    if (!dpy_) return;
    if (gc_) XFreeGC(dpy_, gc_);
    if (win_) XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool Open() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    const int screen = DefaultScreen(dpy_);
    width_ = DisplayWidth(dpy_, screen);
    height_ = DisplayHeight(dpy_, screen);
    int op = 0, ev = 0, err = 0;
    hasDamage_ = XQueryExtension(dpy_, "DAMAGE", &op, &ev, &err);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kBackground;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(width_),
                         static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    // The pointer out of the way: its image is part of the capture.
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, width_ - 1, height_ - 1);
    XSync(dpy_, False);
    return true;
  }
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, win_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFlush(dpy_);
  }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool HasDamage() const { return hasDamage_; }

  static constexpr unsigned long kBackground = 0x303030;

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  int width_ = 0, height_ = 0;
  bool hasDamage_ = false;
};

// ---- what a change is and how it is recognised

struct Change {
  int x = 0, y = 0;
  unsigned long rgb = 0;
};

unsigned long ColourOf(int i) {
  // Hues around the circle, full value, alternating saturation: far from
  // the grey background and from the colour painted there before.
  const double h = std::fmod(i * 137.508, 360.0) / 60.0;
  const double s = (i % 2) ? 1.0 : 0.7;
  const double c = s, xx = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = 1.0 - c;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c, g = xx; break;
    case 1: r = xx, g = c; break;
    case 2: g = c, b = xx; break;
    case 3: g = xx, b = c; break;
    case 4: r = xx, b = c; break;
    default: r = c, b = xx; break;
  }
  auto ch = [&](double v) { return static_cast<unsigned long>(std::lround((v + m) * 255)); };
  return (ch(r) << 16) | (ch(g) << 8) | ch(b);
}

// Twelve places spread over the screen, visited in turn.
Change ChangeAt(int i, int width, int height) {
  const int col = i % 4, row = (i / 4) % 3;
  Change c;
  c.x = (width - kSide) * (1 + 2 * col) / 8 / 16 * 16;
  c.y = (height - kSide) * (1 + 2 * row) / 6 / 16 * 16;
  c.rgb = ColourOf(i);
  return c;
}

// The canvas shows the change's colour at its centre and four inner corners
// (JPEG may shift a colour a little; PNG is exact).
bool Shows(const ScreenCanvas& canvas, const Change& c) {
  if (!canvas.HasCanvas()) return false;
  const int pts[5][2] = {{kSide / 2, kSide / 2}, {4, 4}, {kSide - 5, 4}, {4, kSide - 5}, {kSide - 5, kSide - 5}};
  for (const auto& p : pts) {
    const int x = c.x + p[0], y = c.y + p[1];
    if (x >= canvas.Width() || y >= canvas.Height()) return false;
    const uint8_t* px = canvas.Pixels() + (static_cast<size_t>(y) * canvas.Width() + x) * 4;
    const int b = px[0], g = px[1], r = px[2];
    auto near = [](int a, unsigned long want) { return std::abs(a - static_cast<int>(want & 0xFF)) <= 12; };
    if (!near(r, c.rgb >> 16) || !near(g, c.rgb >> 8) || !near(b, c.rgb)) return false;
  }
  return true;
}

// ---- the reference: the streamer's messages kept in this process

class MemorySink : public ScreenSink {
 public:
  struct Event {
    std::string header;  // a geometry header, or
    std::vector<ScreenMessage> frame;
    Clock::time_point at;  // when the frame end was in hand
  };

  ScreenStreamer* streamer = nullptr;  // acknowledged at once, as soon as a frame ends

  bool SendCtrl(const std::string& text) override {
    std::lock_guard l(mutex_);
    events_.push_back({text, {}, Clock::now()});
    return true;
  }
  bool SendScreen(const uint8_t* data, size_t size) override {
    if (size >= kFrameEndSize && data[0] == kScreenFrameEnd) {
      const Clock::time_point at = Clock::now();
      {
        std::lock_guard l(mutex_);
        events_.push_back({"", std::move(pending_), at});
      }
      pending_.clear();
      if (streamer) streamer->Ack(GetU32(data + 1));
    } else {
      pending_.emplace_back(data, data + size);
    }
    return true;
  }
  size_t ScreenBufferedAmount() override { return 0; }

  std::deque<Event> Take() {
    std::lock_guard l(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Event> events_;
  std::vector<ScreenMessage> pending_;  // capture thread only
};

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Summary {
  double median = 0, p10 = 0, p90 = 0, min = 0, max = 0;
};

Summary Summarise(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)))]; };
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p10 = at(0.1);
  s.p90 = at(0.9);
  s.min = v.front();
  s.max = v.back();
  return s;
}

class Run {
 public:
  Run(std::string dir, bool each) : dir_(std::move(dir)), each_(each) {}

  int Go() {
    if (!painter_.Open()) {
      std::fprintf(stderr, "viewer_latency_bench: skipped: cannot open the display %s\n", getenv("DISPLAY"));
      return kSkip;
    }
    if (!painter_.HasDamage())
      std::printf("  note: the display has no XDamage; the capture copies the whole screen every round\n");
    const int W = painter_.Width(), H = painter_.Height();

    // The reference streamer first, so both see the same screen from here on.
    sink_.streamer = &reference_;
    reference_.Start();

    AgentConfig config;
    config.lanOnly = true;
    config.lanPort = FreeLoopbackPort();
    config.clinicId = "C-1";
    config.clinicName = "bench";
    AppOptions o;
    o.config = config;
    o.configPaths = ConfigPaths{dir_ + "/user.ini", dir_ + "/program.ini", dir_};
    o.elevated = false;
    o.systemBusAddress = "unix:path=/nonexistent/ravo-bench-bus";
    o.iceBindAddress = "127.0.0.1";
    o.lanBindAddress = "127.0.0.1";
    o.noInput = true;
    o.dpi = 96;
    o.listenForActivation = false;
    o.revealFile = [](const std::string&) {};
    agent_ = std::make_unique<App>(o);
    if (!agent_->Start() || agent_->LanPort() == 0) {
      std::fprintf(stderr, "viewer_latency_bench: agent A did not start its LAN listener\n");
      return 1;
    }

    LanViewerOptions vo;
    vo.iceBindAddress = "127.0.0.1";
    vo.downloadFolder = dir_ + "/downloads";
    vo.revealFile = [](const std::string&) {};
    vo.makeWindow = [](LanViewer& v) -> std::unique_ptr<ViewerSurface> { return std::make_unique<LanViewerWindow>(v); };
    vo.frameDrawn = [this](uint32_t) {
      ++viewerFrames_;
      if (current_ && !viewerArrival_ && viewer_ && Shows(viewer_->Canvas(), *current_)) viewerArrival_ = Clock::now();
    };
    viewer_ = std::make_unique<LanViewer>(
        PostUiTask, [](const std::string&) {},
        [this](const std::string& text, bool) {
          finishedText_ = text;
          finished_ = true;
        },
        std::move(vo));
    viewer_->Connect("127.0.0.1", agent_->LanPort(),
                     {{"type", "lan-hello"}, {"machine", "bench"}, {"user", "bench"}, {"technician", ""},
                      {"agentVersion", kAgentVersion}, {"password", agent_->LanPassword()}});

    // Both have the first full frame; then nothing more arrives for a while.
    if (!PumpUntil([&] { return viewerFrames_ > 0 && referenceFrames_ > 0; }, 30000)) {
      std::fprintf(stderr, "viewer_latency_bench: no first frame (viewer %d, reference %d)%s%s\n", viewerFrames_,
                   referenceFrames_, finished_ ? ": " : "", finishedText_.c_str());
      return 1;
    }
    if (viewer_->Canvas().Width() != W || viewer_->Canvas().Height() != H) {
      std::fprintf(stderr, "viewer_latency_bench: the viewer's canvas is %dx%d, the screen %dx%d\n",
                   viewer_->Canvas().Width(), viewer_->Canvas().Height(), W, H);
      return 1;
    }
    Quiet(10000);

    std::vector<double> viewerMs, referenceMs, differenceMs;
    int missing = 0;
    for (int i = 0; i < kWarmups + kChanges && !finished_; ++i) {
      Change c = ChangeAt(i, W, H);
      current_ = c;
      viewerArrival_.reset();
      referenceArrival_.reset();
      // Taken before the request: the streamer may capture and encode the
      // change before XFlush has returned here.
      const Clock::time_point painted = Clock::now();
      painter_.Fill(c.x, c.y, kSide, kSide, c.rgb);
      const bool both = PumpUntil([&] { return viewerArrival_ && referenceArrival_; }, kArrivalLimitMs);
      current_.reset();
      if (i >= kWarmups) {
        if (!both) {
          ++missing;
          std::fprintf(stderr, "  change %d did not arrive within %d ms (viewer %s, reference %s)\n", i - kWarmups,
                       kArrivalLimitMs, viewerArrival_ ? "yes" : "no", referenceArrival_ ? "yes" : "no");
        } else {
          viewerMs.push_back(Ms(*viewerArrival_ - painted));
          referenceMs.push_back(Ms(*referenceArrival_ - painted));
          differenceMs.push_back(viewerMs.back() - referenceMs.back());
          if (each_)
            std::printf("  change %2d at (%4d, %4d): encoder alone %7.2f ms, through the viewer %7.2f ms\n",
                        i - kWarmups, c.x, c.y, referenceMs.back(), viewerMs.back());
        }
      }
      PumpUntil([] { return false; }, kGapMs);
    }
    if (finished_) {
      std::fprintf(stderr, "viewer_latency_bench: the LAN connection ended: %s\n", finishedText_.c_str());
      return 1;
    }

    const Summary ref = Summarise(referenceMs), lan = Summarise(viewerMs), diff = Summarise(differenceMs);
    std::printf("change (%dx%d solid fill) on A's %dx%d screen to B's LAN viewer canvas over loopback, %zu of %d "
                "changes\n",
                kSide, kSide, W, H, viewerMs.size(), kChanges);
    auto line = [](const char* name, const Summary& s) {
      std::printf("  %-32s median %6.2f ms  (p10 %6.2f, p90 %6.2f, min %6.2f, max %6.2f)\n", name, s.median, s.p10,
                  s.p90, s.min, s.max);
    };
    line("A's capture and encoder alone", ref);
    line("through the network and viewer", lan);
    std::printf("  ratio %.2fx, difference %.2f ms (median of the per-change differences %.2f ms)\n",
                ref.median > 0 ? lan.median / ref.median : 0.0, lan.median - ref.median, diff.median);
    return missing ? 1 : 0;
  }

  ~Run() {
    viewer_.reset();
    if (agent_) agent_->Shutdown();
    agent_.reset();
    reference_.Stop();
  }

 private:
  // Pumps the UI thread (as the App's loop does: woken by every posted
  // task) and takes in the reference's frames until done holds or ms pass.
  bool PumpUntil(const std::function<bool()>& done, int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    // Wakes the loop when nothing is posted, so the deadline is kept.
    QTimer tick;
    tick.start(2);
    for (;;) {
      TakeReference();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }

  // Until neither path has had a frame for a second (refinement of the first
  // frame done), at most ms.
  void Quiet(int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      const int v = viewerFrames_, r = referenceFrames_;
      PumpUntil([] { return false; }, 1000);
      if (v == viewerFrames_ && r == referenceFrames_) return;
    }
  }

  void TakeReference() {
    for (MemorySink::Event& e : sink_.Take()) {
      if (!e.header.empty()) {
        canvas_.ApplyHeaderText(e.header);
        continue;
      }
      for (const ScreenMessage& m : e.frame) canvas_.ApplyMessage(m.data(), m.size());
      ++referenceFrames_;
      if (current_ && !referenceArrival_ && Shows(canvas_, *current_)) referenceArrival_ = e.at;
    }
  }

  std::string dir_;
  const bool each_;
  Painter painter_;
  MemorySink sink_;
  ScreenStreamer reference_{sink_, nullptr};
  ScreenCanvas canvas_;  // what the reference's messages paint
  std::unique_ptr<App> agent_;
  std::unique_ptr<LanViewer> viewer_;
  std::optional<Change> current_;
  std::optional<Clock::time_point> viewerArrival_, referenceArrival_;
  int viewerFrames_ = 0, referenceFrames_ = 0;
  bool finished_ = false;
  std::string finishedText_;
};

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<XvfbServer> xvfb;
  const char* display = getenv("DISPLAY");
  if (!display || !*display) {
    xvfb = XvfbServer::Start(1920, 1080);
    if (!xvfb) {
      std::fprintf(stderr, "viewer_latency_bench: skipped: DISPLAY is unset and no Xvfb could be started\n");
      return kSkip;
    }
    setenv("DISPLAY", xvfb->DisplayName().c_str(), 1);
  }

  // The agent's log and files stay in a folder of this run.
  std::string base = std::filesystem::temp_directory_path().string() + "/ravo-latency-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::fprintf(stderr, "viewer_latency_bench: cannot make a temporary folder\n");
    return 1;
  }
  setenv("TMPDIR", base.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  // The windows of A and B are drawn offscreen; only the capture reads the display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  int rc = 1;
  {
    // The offscreen platform cannot raise the viewer's window; nothing to report.
    static QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
          if (text.startsWith("This plugin does not support")) return;
          if (previous) previous(type, context, text);
        });
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::printf("LAN viewer latency (display %s): a change on A's screen to B's canvas against A's capture and "
                "encoder alone\n",
                getenv("DISPLAY"));
    Run run(base, argc > 1 && std::string(argv[1]) == "--each");
    rc = run.Go();
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}

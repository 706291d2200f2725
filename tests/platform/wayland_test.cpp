// The Wayland backend against a real headless GNOME compositor: a Qt client
// draws a known picture, the capture is compared with it, one area changes,
// and pointer and key input must reach the client.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/headless_gnome.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_capture.h"
#include "platform/wayland/wayland_input.h"
#include "platform/wayland_pattern.h"
#include "screen/screen_source.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
constexpr int kW = 1280, kH = 800;

uint32_t Expected(int x, int y, bool marked) {
  if (marked && x >= kMarkX && x < kMarkX + kMarkSize && y >= kMarkY && y < kMarkY + kMarkSize) return 0xffffff;
  return WaylandPatternPixel(x, y);
}

// Over the whole frame, the three colour channels.
double Psnr(const WaylandCapturer& cap, bool marked) {
  double sum = 0;
  for (int y = 0; y < cap.Height(); ++y) {
    const uint8_t* row = cap.Pixels() + size_t(y) * cap.Stride();
    for (int x = 0; x < cap.Width(); ++x) {
      const uint32_t e = Expected(x, y, marked);
      const int db = int(row[x * 4]) - int(e & 0xff);
      const int dg = int(row[x * 4 + 1]) - int((e >> 8) & 0xff);
      const int dr = int(row[x * 4 + 2]) - int((e >> 16) & 0xff);
      sum += double(db * db + dg * dg + dr * dr);
    }
  }
  const double mse = sum / (3.0 * cap.Width() * cap.Height());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class WaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    gnome_ = HeadlessGnome::Start(kW, kH, why).release();
    if (!gnome_) {
      skip_ = "no headless GNOME session: " + why;
      return;
    }
    const char* client = std::getenv("RAVO_WAYLAND_CLIENT");
    if (!client || access(client, X_OK) != 0) {
      skip_ = "no headless GNOME session: wayland_client not built";
      return;
    }
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    client_ = new ChildProcess();
    if (!client_->Start({client})) {
      skip_ = "no headless GNOME session: the Wayland client did not start";
      return;
    }
    auto ready = client_->NextMatching([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s);
    if (!ready) {
      failure_ = "the Wayland client drew nothing" + gnome_->LogTail();
      return;
    }
    if (*ready != "ready " + std::to_string(kW) + " " + std::to_string(kH)) {
      failure_ = "the client is not fullscreen: " + *ready;
      return;
    }
    session_ = new std::shared_ptr<MutterSession>(MutterSession::Acquire());
    if (!*session_) failure_ = "no remote-desktop session from mutter" + gnome_->LogTail();
  }
  static void TearDownTestSuite() {
    delete session_;
    if (client_) client_->Stop(3s);
    delete client_;
    delete gnome_;
    session_ = nullptr;
    client_ = nullptr;
    gnome_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // Captures until `good` holds, bounded; the last capture stays in `cap`.
  static bool CaptureUntil(WaylandCapturer& cap, const std::function<bool()>& good, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return cap.Capture({0, 0, kW, kH}) && good(); }, limit, {}, 20ms);
  }

  static inline HeadlessGnome* gnome_ = nullptr;
  static inline ChildProcess* client_ = nullptr;
  static inline std::shared_ptr<MutterSession>* session_ = nullptr;
  static inline std::string skip_, failure_;
};

TEST_F(WaylandTest, CaptureShowsTheClientThenOnlyTheAreaThatChanged) {
  CaptureOptions options;
  options.fullCheckMs = 600000;  // no periodic whole copies in this test
  WaylandCapturer cap(*session_, options);
  ASSERT_TRUE(cap.Ok());
  EXPECT_EQ(cap.Monitor(), (MonitorRect{0, 0, kW, kH}));
  ASSERT_TRUE(cap.Capture({0, 0, kW, kH}));
  EXPECT_TRUE(cap.Changes().full) << "the first capture is whole";
  EXPECT_FALSE(cap.Capture({0, 0, kW / 2, kH})) << "only the monitor can be captured";
  double psnr = 0;
  ASSERT_TRUE(CaptureUntil(cap, [&] { return (psnr = Psnr(cap, false)) >= 40; }, 10s))
      << "PSNR " << psnr << " dB";
  std::printf("capture PSNR %.1f dB over %dx%d\n", psnr, kW, kH);

  // Once the client's first frames are in, nothing drawn: nothing reported.
  EXPECT_TRUE(CaptureUntil(cap, [&] { return cap.Changes().Nothing(); }, 5s));

  // One square changes: only grains around it are reported, and together
  // they hold the whole change. A loaded machine can slip a transient
  // frame of the client's in between (the whole window redrawn, then
  // restored), which is rightly reported; so a few rounds, one clean.
  const int g = CaptureChanges::kChangeGrain;
  const MonitorRect allowed{kMarkX / g * g, kMarkY / g * g, (kMarkX + kMarkSize + g - 1) / g * g,
                            (kMarkY + kMarkSize + g - 1) / g * g};
  bool marked = false;
  std::string outside;
  int round = 0;
  for (; round < 3; ++round) {
    ASSERT_TRUE(CaptureUntil(cap, [&] { return cap.Changes().Nothing(); }, 5s));
    marked = !marked;
    ASSERT_TRUE(client_->WriteLine("mark"));
    outside.clear();
    ASSERT_TRUE(CaptureUntil(
        cap,
        [&] {
          if (cap.Changes().full) outside += " full";
          for (const MonitorRect& r : cap.Changes().rects)
            if (r.left < allowed.left || r.top < allowed.top || r.right > allowed.right || r.bottom > allowed.bottom)
              outside += " " + std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) +
                         "," + std::to_string(r.bottom);
          return Psnr(cap, marked) >= 40;
        },
        10s))
        << "the square never showed";
    if (outside.empty()) break;
  }
  EXPECT_EQ(outside, "") << "changes reported outside the square in every round";
  std::printf("square: clean in round %d; %llu frames in all, %llu with damage reports\n", round + 1,
              static_cast<unsigned long long>(cap.Frames()), static_cast<unsigned long long>(cap.DamagedFrames()));
}

TEST_F(WaylandTest, PointerWheelAndKeysReachTheClient) {
  std::unique_ptr<DesktopInput> input = OpenWaylandDesktopInput();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ScreenRect(), (MonitorRect{0, 0, kW, kH}));
  auto next = [&](const std::string& prefix) {
    return client_->NextMatching([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, 10s);
  };
  // The headless compositor has no devices of its own: its seat gains a
  // pointer and a keyboard with the session's first events, and the client
  // binds them only then, so the first of each may miss it. A few tries,
  // each bounded.
  std::optional<std::string> press;
  for (int i = 0; i < 5 && !press; ++i) {
    input->MovePointer(300, 200);
    input->Button(1, true);
    input->Button(1, false);
    input->Flush();
    press = client_->NextMatching([&](const std::string& l) { return l.rfind("press", 0) == 0; }, 1s);
  }
  EXPECT_EQ(press.value_or("none"), "press 300 200 1");
  EXPECT_EQ(next("release").value_or("none"), "release 300 200 1");

  input->MovePointer(1000, 700);
  input->Button(3, true);
  input->Button(3, false);
  input->Button(5, true);
  input->Button(5, false);
  input->Flush();
  EXPECT_EQ(next("press").value_or("none"), "press 1000 700 2");
  auto wheel = next("wheel");
  ASSERT_TRUE(wheel);
  int dx = 0, dy = 0;
  ASSERT_EQ(std::sscanf(wheel->c_str(), "wheel %d %d", &dx, &dy), 2) << *wheel;
  EXPECT_EQ(dx, 0);
  EXPECT_LT(dy, 0) << "a step down scrolls down";

  // X key code 38 is the A key (evdev 30).
  std::optional<std::string> key;
  for (int i = 0; i < 5 && !key; ++i) {
    input->Key(38, true);
    input->Key(38, false);
    input->Flush();
    key = client_->NextMatching([&](const std::string& l) { return l.rfind("key", 0) == 0; }, 1s);
  }
  EXPECT_EQ(key.value_or("none"), "key 38 a");
  // Shift is held across the next key.
  input->Key(50, true);
  input->Key(38, true);
  input->Key(38, false);
  input->Key(50, false);
  input->Flush();
  EXPECT_EQ(client_->NextMatching([&](const std::string& l) { return l.rfind("key 38", 0) == 0; }, 10s).value_or("none"),
            "key 38 A");
}

// What the streamer gets when the desktop is the Wayland session.
TEST_F(WaylandTest, StreamerSourceFollowsTheChosenDesktop) {
  setenv("RAVO_DESKTOP", "wayland", 1);
  std::unique_ptr<ScreenSource> source = MakeDesktopScreenSource();
  unsetenv("RAVO_DESKTOP");
  ASSERT_TRUE(source);
  const std::vector<MonitorRect> monitors = source->Monitors();
  ASSERT_EQ(monitors, (std::vector<MonitorRect>{{0, 0, kW, kH}}));
  for (int index : {-1, 0, 3}) EXPECT_EQ(source->CaptureRect(index, monitors), monitors[0]);
  ASSERT_TRUE(source->Capture(monitors[0]));
  ASSERT_EQ(source->Width(), kW);
  ASSERT_EQ(source->Height(), kH);
  ASSERT_TRUE(source->Changes() && source->Changes()->full);
  // Away from the mark and from where the pointer was left.
  for (auto [x, y] : {std::pair{0, 0}, {100, 700}, {kW - 1, 0}, {640, 100}}) {
    const uint8_t* p = source->Pixels() + (size_t(y) * kW + x) * 4;
    const uint32_t got = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    EXPECT_EQ(got, WaylandPatternPixel(x, y)) << x << "," << y;
  }
  // With nothing drawn the source waits for the compositor, bounded.
  ASSERT_TRUE(source->Capture(monitors[0]));
  const uint64_t start = TickCountMs();
  EXPECT_TRUE(source->WaitForChange(200, -1));
  EXPECT_LT(TickCountMs() - start, 5000u);
}

}  // namespace

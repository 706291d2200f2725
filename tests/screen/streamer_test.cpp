// The capture loop against a recording session and a scripted screen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "screen/screen_canvas.h"
#include "screen/screen_messages.h"
#include "screen/screen_streamer.h"
#include "tests/screen/frames.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Event {
  bool ctrl;
  std::vector<uint8_t> data;
  Clock::time_point at;
  std::string Text() const { return std::string(data.begin(), data.end()); }
};

// Records what the streamer sends; optionally acknowledges frame ends at
// once, as a viewer on a fast link would.
class RecordingSink : public ScreenSink {
 public:
  ScreenStreamer* autoAck = nullptr;
  std::atomic<size_t> buffered{0};
  std::atomic<int> failScreenAt{-1};  // index of the screen message to refuse

  bool SendCtrl(const std::string& text) override {
    Add(true, std::vector<uint8_t>(text.begin(), text.end()));
    return true;
  }
  bool SendScreen(const uint8_t* d, size_t n) override {
    if (screenCount_++ == failScreenAt) return false;
    Add(false, std::vector<uint8_t>(d, d + n));
    if (autoAck && n == kFrameEndSize && d[0] == kScreenFrameEnd) autoAck->Ack(GetU32(d + 1));
    return true;
  }
  size_t ScreenBufferedAmount() override { return buffered; }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  std::vector<Event> FrameEnds() {
    std::vector<Event> out;
    for (auto& e : Events())
      if (!e.ctrl && e.data.size() == kFrameEndSize && e.data[0] == kScreenFrameEnd) out.push_back(e);
    return out;
  }
  // Bounded wait for a condition on the recorded events.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return pred(events_); });
  }
  bool WaitFrameEnds(size_t n, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&](const std::vector<Event>& ev) { return CountEnds(ev) >= n; }, limit);
  }
  static size_t CountEnds(const std::vector<Event>& ev) {
    size_t k = 0;
    for (auto& e : ev) k += !e.ctrl && e.data.size() == kFrameEndSize && e.data[0] == kScreenFrameEnd;
    return k;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
  }

 private:
  void Add(bool ctrl, std::vector<uint8_t> d) {
    {
      std::lock_guard<std::mutex> l(m_);
      events_.push_back({ctrl, std::move(d), Clock::now()});
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int screenCount_ = 0;
};

// A desktop the test edits while the streamer captures it.
struct ScriptedScreen {
  std::mutex m;
  Frame desktop = Frame(640, 480, Rgb(240, 240, 240));
  std::vector<MonitorRect> monitors{{0, 0, 400, 480}, {400, 0, 640, 300}};
  bool ticking = false;  // change one pixel on every capture
  uint32_t tick = 0;
  std::atomic<int> captures{0};
};

class ScriptedSource : public ScreenSource {
 public:
  explicit ScriptedSource(ScriptedScreen& s) : s_(s) {}
  std::vector<MonitorRect> Monitors() override {
    std::lock_guard<std::mutex> l(s_.m);
    return s_.monitors;
  }
  MonitorRect CaptureRect(int index, const std::vector<MonitorRect>& list) override {
    return SelectCaptureRect(index, list, MonitorRect{0, 0, 640, 480});
  }
  bool Capture(const MonitorRect& r) override {
    std::lock_guard<std::mutex> l(s_.m);
    ++s_.captures;
    if (s_.ticking) {
      const int x = int(s_.tick % 64);
      s_.desktop.Set(x, 0, Rgb(uint8_t(++s_.tick), 0, 0));
    }
    frame_ = Frame(r.Width(), r.Height());
    for (int y = 0; y < r.Height(); ++y)
      std::memcpy(frame_.At(0, y), s_.desktop.At(r.left, r.top + y), size_t(r.Width()) * 4);
    return true;
  }
  const uint8_t* Pixels() const override { return frame_.px.data(); }
  int32_t Width() const override { return frame_.w; }
  int32_t Height() const override { return frame_.h; }

 private:
  ScriptedScreen& s_;
  Frame frame_;
};

class Streamer : public ::testing::Test {
 protected:
  ScriptedScreen screen;
  RecordingSink sink;
  std::vector<MonitorRect> rects;
  std::mutex rectsMutex;
  std::unique_ptr<ScreenStreamer> streamer;

  void Make(int quality = 1, bool autoAck = true) {
    StreamerOptions o;
    o.makeSource = [this] { return std::make_unique<ScriptedSource>(screen); };
    streamer = std::make_unique<ScreenStreamer>(
        sink,
        [this](const MonitorRect& r) {
          std::lock_guard<std::mutex> l(rectsMutex);
          rects.push_back(r);
        },
        quality, o);
    if (autoAck) sink.autoAck = streamer.get();
  }
  void TearDown() override {
    if (streamer) streamer->Stop();
  }
  void Edit(const std::function<void(Frame&)>& f) {
    std::lock_guard<std::mutex> l(screen.m);
    f(screen.desktop);
  }
  // Image messages after the last ctrl header, decoded onto a fresh canvas.
  static size_t RectPixels(const std::vector<Event>& ev) {
    size_t n = 0;
    for (auto& e : ev)
      if (!e.ctrl && (e.data[0] == kScreenJpeg || e.data[0] == kScreenPng))
        n += size_t(GetU16(&e.data[5])) * GetU16(&e.data[7]);
    return n;
  }
};

TEST_F(Streamer, HeaderThenFullFrameThenFrameEndOne) {
  Make();
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  streamer->Stop();
  auto ev = sink.Events();
  ASSERT_GE(ev.size(), 3u);
  ASSERT_TRUE(ev[0].ctrl);
  EXPECT_EQ(ev[0].Text(), "{\"t\":\"screen\",\"w\":400,\"h\":480,\"monitors\":2,\"monitor\":0}");
  ScreenCanvas canvas;
  ASSERT_TRUE(canvas.ApplyHeaderText(ev[0].Text()));
  size_t i = 1;
  for (; i < ev.size() && ev[i].data[0] != kScreenFrameEnd; ++i) {
    EXPECT_FALSE(ev[i].ctrl);
    canvas.ApplyMessage(ev[i].data.data(), ev[i].data.size());
  }
  ASSERT_LT(i, ev.size());
  EXPECT_EQ(canvas.ApplyMessage(ev[i].data.data(), ev[i].data.size()), 1u);
  for (int y = 0; y < 480; y += 7)
    for (int x = 0; x < 400; x += 5)
      ASSERT_EQ(GetU32(canvas.Pixels() + (y * 400 + x) * 4) & 0xFFFFFF, screen.desktop.Get(x, y) & 0xFFFFFF);
  std::lock_guard<std::mutex> l(rectsMutex);
  EXPECT_EQ(rects, (std::vector<MonitorRect>{{0, 0, 400, 480}}));
  EXPECT_GE(streamer->Stats().framesChecked, 1u);
}

TEST_F(Streamer, UnchangedScreenSendsNothingAndChangesAreSent) {
  Make();
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  const int capturesBefore = screen.captures;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sink.FrameEnds().size(), 1u);
  EXPECT_GT(screen.captures - capturesBefore, 2) << "it keeps looking";
  sink.Clear();
  Edit([](Frame& f) { f.Fill(20, 20, 10, 10, Rgb(0, 0, 0)); });
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  auto ev = sink.Events();
  ASSERT_EQ(ev.size(), 2u) << "one tile and its frame end";
  EXPECT_EQ(GetU32(&ev[1].data[1]), 2u);
}

TEST_F(Streamer, WithoutAcksAFrameGoesOutAboutEveryFiveSeconds) {
  screen.ticking = true;
  Make(1, /*autoAck=*/false);
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(3, 12s));
  auto ends = sink.FrameEnds();
  EXPECT_LT(ends[1].at - ends[0].at, 2s) << "one unacknowledged frame is allowed";
  EXPECT_GE(ends[2].at - ends[1].at, 4500ms);
  EXPECT_LE(ends[2].at - ends[1].at, 8s);
  // An old acknowledgement does not reopen the window.
  streamer->Ack(3);
  streamer->Ack(1);
  ASSERT_TRUE(sink.WaitFrameEnds(5, 3s)) << "ack 3 frees frames 4 and 5";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.FrameEnds().size(), 5u) << "and no more";
}

TEST_F(Streamer, StopDuringTheAckWaitReturnsAtOnce) {
  screen.ticking = true;
  Make(1, false);
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(2));
  std::this_thread::sleep_for(200ms);  // now waiting for an acknowledgement
  const auto t0 = Clock::now();
  streamer->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(streamer->Running());
}

TEST_F(Streamer, RaisingQualityResendsTheScreenLoweringDoesNot) {
  Make(1);
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  const size_t full = RectPixels(sink.Events());
  EXPECT_EQ(full, 400u * 480u);
  sink.Clear();
  streamer->SetQuality(2);
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  EXPECT_EQ(RectPixels(sink.Events()), full);
  sink.Clear();
  streamer->SetQuality(0);
  streamer->SetQuality(7);  // ignored
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(sink.Events().empty());
  Edit([](Frame& f) { f.Fill(0, 0, 4, 4, Rgb(1, 2, 3)); });
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  EXPECT_EQ(RectPixels(sink.Events()), 16u * 16u);
}

TEST_F(Streamer, FullSendBufferHoldsCaptureUntilItDrains) {
  sink.buffered = 2097153;
  Make();
  streamer->Start();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_EQ(screen.captures, 0);
  sink.buffered = 2097152;  // exactly the limit is fine
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  sink.buffered = 3 << 20;
  std::this_thread::sleep_for(500ms);  // back at the buffer check
  Edit([](Frame& f) { f.Fill(0, 0, 4, 4, Rgb(1, 2, 3)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.FrameEnds().size(), 1u);
  const auto t0 = Clock::now();
  streamer->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(Streamer, MonitorSwitchAnnouncesTheNewGeometry) {
  Make();
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  struct Step {
    int index;
    const char* header;  // nullptr: nothing new is announced
    MonitorRect rect;
  } steps[] = {
      {1, "{\"t\":\"screen\",\"w\":240,\"h\":300,\"monitors\":2,\"monitor\":1}", {400, 0, 640, 300}},
      {16, nullptr, {}},
      {-2, nullptr, {}},
      {-1, "{\"t\":\"screen\",\"w\":640,\"h\":480,\"monitors\":2,\"monitor\":-1}", {0, 0, 640, 480}},
      {0, "{\"t\":\"screen\",\"w\":400,\"h\":480,\"monitors\":2,\"monitor\":0}", {0, 0, 400, 480}},
  };
  for (const Step& s : steps) {
    sink.Clear();
    streamer->SetMonitor(s.index);
    if (!s.header) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(sink.Events().empty()) << s.index;
      continue;
    }
    ASSERT_TRUE(sink.WaitFrameEnds(1)) << s.index;
    auto ev = sink.Events();
    EXPECT_EQ(ev[0].Text(), s.header);
    EXPECT_EQ(RectPixels(ev), size_t(s.rect.Width()) * s.rect.Height()) << "full frame";
    std::lock_guard<std::mutex> l(rectsMutex);
    EXPECT_EQ(rects.back(), s.rect);
  }
  // One monitor left: "all" shows the primary, reported as 0, and since
  // nothing changed nothing is announced.
  sink.Clear();
  {
    std::lock_guard<std::mutex> l(screen.m);
    screen.monitors.resize(1);
  }
  ASSERT_TRUE(sink.WaitFrameEnds(1));
  EXPECT_EQ(sink.Events()[0].Text(), "{\"t\":\"screen\",\"w\":400,\"h\":480,\"monitors\":1,\"monitor\":0}");
  sink.Clear();
  streamer->SetMonitor(-1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(Streamer, FailedSendEndsTheFrameAndTheNextIsFull) {
  // Many small changes so the first frame has several rectangles.
  Frame busy(400, 480, Rgb(255, 255, 255));
  std::mt19937 rng(2);
  for (int y = 0; y < 480; y += 18) DrawText(busy, 0, y, 50, rng);
  Edit([&](Frame& f) {
    for (int y = 0; y < 480; ++y) std::memcpy(f.At(0, y), busy.At(0, y), 400 * 4);
  });
  sink.failScreenAt = 1;
  Make();
  streamer->Start();
  ASSERT_TRUE(sink.WaitFrameEnds(2));
  streamer->Stop();
  auto ev = sink.Events();
  // header, first rectangle, frame end 1, then a full frame 2.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[2].data[0], kScreenFrameEnd);
  EXPECT_EQ(GetU32(&ev[2].data[1]), 1u);
  std::vector<Event> second(ev.begin() + 3, ev.end());
  EXPECT_EQ(RectPixels(second), 400u * 480u);
}

// A source whose capture waits at a gate the test holds closed.
class GatedSource : public ScriptedSource {
 public:
  GatedSource(ScriptedScreen& s, std::mutex& m, std::condition_variable& cv, bool& open, std::atomic<bool>& inside)
      : ScriptedSource(s), m_(m), cv_(cv), open_(open), inside_(inside) {}
  bool Capture(const MonitorRect& r) override {
    std::unique_lock<std::mutex> l(m_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait_for(l, 10s, [&] { return open_; });
    inside_ = false;
    l.unlock();
    return ScriptedSource::Capture(r);
  }

 private:
  std::mutex& m_;
  std::condition_variable& cv_;
  bool& open_;
  std::atomic<bool>& inside_;
};

TEST_F(Streamer, SteeringFromOtherThreadsDoesNotWaitForTheCapture) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> inside{false};
  StreamerOptions o;
  o.makeSource = [&] { return std::make_unique<GatedSource>(screen, m, cv, open, inside); };
  streamer = std::make_unique<ScreenStreamer>(sink, nullptr, 1, o);
  sink.autoAck = streamer.get();
  streamer->Start();
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return inside.load(); }));
  }
  // The capture thread is held inside Capture; calls from four threads
  // must all return while it stays there.
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        streamer->Ack(uint32_t(k));
        streamer->SetQuality(k % 3);
        streamer->SetMonitor(t % 2);
      }
      ++done;
    });
  const auto limit = Clock::now() + 5s;
  while (done < 4 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(inside.load()) << "the capture was still held";
  {
    std::lock_guard<std::mutex> l(m);
    open = true;
  }
  cv.notify_all();
  for (auto& c : callers) c.join();
  ASSERT_TRUE(sink.WaitFrameEnds(1));
}

}  // namespace

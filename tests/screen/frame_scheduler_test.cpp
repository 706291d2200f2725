// The streamer's pacing on its own: the acknowledgement window, lost
// acknowledgements, a full channel, the frame interval and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "screen/frame_scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Paced : testing::Test {
  std::atomic<size_t> buffered{0};
  FrameScheduler::Options options{5000, 1000};
  FrameScheduler scheduler{options, [this] { return buffered.load(); }};
  void SetUp() override { scheduler.SetIntervalMs(0); }
};

TEST_F(Paced, OneUnacknowledgedFrameAtMostUntilAnAckComes) {
  ASSERT_TRUE(scheduler.WaitForNextCapture());  // the first frame is not held back
  EXPECT_EQ(scheduler.FrameSent(), 1u);
  ASSERT_TRUE(scheduler.WaitForNextCapture());  // one outstanding is allowed
  EXPECT_EQ(scheduler.FrameSent(), 2u);

  std::thread acker([&] {
    std::this_thread::sleep_for(100ms);
    scheduler.OnAck(2);
    scheduler.OnAck(1);  // an older one lowers nothing
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_GE(MsSince(t0), 90);
  EXPECT_LT(MsSince(t0), 4000);  // the ack, not the timeout, opened it
  acker.join();
  EXPECT_EQ(scheduler.FrameSent(), 3u);
  scheduler.FrameSent();  // 4 sent, 2 acked: 2 outstanding
  // Stop ends the wait for the next ack at once, and every later wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    scheduler.Stop();
  });
  const auto t1 = Clock::now();
  EXPECT_FALSE(scheduler.WaitForNextCapture());
  EXPECT_LT(MsSince(t1), 4000);
  stopper.join();
  EXPECT_FALSE(scheduler.WaitForNextCapture());
  const auto t2 = Clock::now();
  scheduler.Pause(5000);
  EXPECT_LT(MsSince(t2), 4000);

  // A new run starts from nothing.
  scheduler.Restart();
  EXPECT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_EQ(scheduler.FrameSent(), 1u);
}

TEST(FrameSchedulerTimeout, LostAcknowledgementsOpenTheWindowAfterTheTimeout) {
  FrameScheduler scheduler({300, 1000}, [] { return size_t{0}; });
  scheduler.SetIntervalMs(0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(scheduler.WaitForNextCapture());
    scheduler.FrameSent();
  }
  const auto t0 = Clock::now();
  EXPECT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_GE(MsSince(t0), 290);
  // Everything sent counts as acknowledged now: one more goes at once.
  scheduler.FrameSent();
  const auto t1 = Clock::now();
  EXPECT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_LT(MsSince(t1), 250);
}

TEST_F(Paced, AFullChannelHoldsTheCaptureUntilItDrains) {
  buffered = 5000;
  std::thread drain([&] {
    std::this_thread::sleep_for(100ms);
    buffered = 1000;  // at the limit is room enough
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_GE(MsSince(t0), 90);
  drain.join();
}

TEST_F(Paced, CapturesStartAnIntervalApart) {
  scheduler.SetIntervalMs(80);
  ASSERT_TRUE(scheduler.WaitForNextCapture());
  scheduler.OnAck(scheduler.FrameSent());
  const auto t0 = Clock::now();
  ASSERT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_GE(MsSince(t0), 70);
  // Time spent elsewhere since the last start counts towards the interval.
  std::this_thread::sleep_for(100ms);
  const auto t1 = Clock::now();
  ASSERT_TRUE(scheduler.WaitForNextCapture());
  EXPECT_LT(MsSince(t1), 75);
}

}  // namespace

#pragma once
// The pacing part of the frame pump: when the next capture may start. A
// capture waits until at most one finished frame is unacknowledged (or the
// acknowledgements are taken as lost after ackTimeoutMs), until the channel
// has room, and until the frame interval has passed since the last capture
// began. Acknowledgements and Stop come from any thread; everything else is
// the capture thread's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class FrameScheduler {
 public:
  struct Options {
    uint32_t ackTimeoutMs = 5000;
    size_t sendBufferLimit = 2097152;
  };
  using Clock = std::chrono::steady_clock;

  // `bufferedBytes`: what the channel holds and has not sent yet.
  FrameScheduler(Options options, std::function<size_t()> bufferedBytes);

  // Any thread. acked = max(acked, sequence).
  void OnAck(uint32_t sequence);
  // Any thread: ends every wait now and later, until Restart.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // Before a run: nothing sent or acknowledged, the first capture not held
  // back by the interval.
  void Restart();
  void SetIntervalMs(int32_t ms) { intervalMs_ = ms; }
  // Blocks until the next capture may start and marks its start; false
  // once stopped.
  bool WaitForNextCapture();
  // A frame ended: returns its sequence number (1, 2, ...).
  uint32_t FrameSent();
  // Backs off for ms after a failure or an empty frame; ends early once
  // stopped.
  void Pause(uint32_t ms);

 private:
  Options options_;
  std::function<size_t()> bufferedBytes_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t acked_ = 0;  // guarded by mutex_
  uint32_t sent_ = 0;   // written by the capture thread under mutex_
  int32_t intervalMs_ = 66;
  Clock::time_point lastCapture_;
};

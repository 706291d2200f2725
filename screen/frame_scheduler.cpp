#include "screen/frame_scheduler.h"

#include <utility>

#include "screen/send_room.h"

FrameScheduler::FrameScheduler(Options options, std::function<size_t()> bufferedBytes)
    : options_(options), bufferedBytes_(std::move(bufferedBytes)) {
  Restart();
}

void FrameScheduler::OnAck(uint32_t sequence) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence > acked_) acked_ = sequence;
  }
  cv_.notify_all();
}

void FrameScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void FrameScheduler::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
  acked_ = 0;
  sent_ = 0;
  lastCapture_ = Clock::now() - std::chrono::seconds(1);
}

bool FrameScheduler::WaitForNextCapture() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto open = [&] { return stopped_ || static_cast<uint32_t>(sent_ - acked_) < 2; };
    cv_.wait_for(lock, std::chrono::milliseconds(options_.ackTimeoutMs), open);
    if (stopped_) return false;
    // Acknowledgements were lost: carry on rather than stall.
    if (static_cast<uint32_t>(sent_ - acked_) >= 2) acked_ = sent_;
  }

  WaitForSendRoom([&] { return bufferedBytes_ && bufferedBytes_() > options_.sendBufferLimit; },
                  [&] { return !stopped_.load(); });
  if (stopped_) return false;

  const auto elapsed = Clock::now() - lastCapture_;
  if (elapsed < std::chrono::milliseconds(intervalMs_))
    Pause(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::milliseconds(intervalMs_) - elapsed)
                                    .count()));
  if (stopped_) return false;
  lastCapture_ = Clock::now();
  return true;
}

uint32_t FrameScheduler::FrameSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++sent_;
}

void FrameScheduler::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_.load(); });
}

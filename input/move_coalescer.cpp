/*
 * Thins out pointer moves: one goes straight through when the interval has passed, and later ones
 * overwrite pending_ until FlushLoop or the next other event sends the last. Callers of Inject
 * must already hold lock_, which guards the state shared with the thread.
 */
#include "input/move_coalescer.h"

#include <chrono>

MoveCoalescer::MoveCoalescer(InputStub& next, std::mutex& lock, Clock clock)
    : InputFilter(next), lock_(lock), clock_(std::move(clock)) {}

MoveCoalescer::~MoveCoalescer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void MoveCoalescer::SendPending() {
  if (!pending_) return;
  InputEvent move = *pending_;
  pending_.reset();
  next_.Inject(move);
  lastMoveMs_ = clock_();
}

void MoveCoalescer::FlushLoop() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(guard);
      continue;
    }
    if (clock_() - lastMoveMs_ < kMoveIntervalMs) {
      wake_.wait_for(guard, std::chrono::milliseconds(1));
      continue;
    }
    SendPending();
  }
}

bool MoveCoalescer::Inject(const InputEvent& e) {
  if (e.kind != InputEvent::Kind::Move) {
    // Everything else keeps its place after the moves before it.
    SendPending();
    return next_.Inject(e);
  }
  const uint64_t now = clock_();
  if (!moveSent_ || now - lastMoveMs_ >= kMoveIntervalMs) {
    // The newer move supersedes the waiting one: after a send at 10, a move at 11 waits and one at
    // 12 goes out instead.
    pending_.reset();
    moveSent_ = true;
    lastMoveMs_ = now;
    return next_.Inject(e);
  }
  pending_ = e;
  if (!flusher_.joinable()) flusher_ = std::thread([this] { FlushLoop(); });
  wake_.notify_one();
  return false;
}

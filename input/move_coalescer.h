#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "input/input_filter.h"

// At most one pointer move per interval reaches the desktop: moves faster
// than that wait, each replacing the one before, so that a flood cannot
// bury the X server and every client under motion events. The waiting move
// goes out before any other input, or from a thread of its own once its
// time has come. Called under `lock`, which that thread takes too.
class MoveCoalescer final : public InputFilter {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds, steady
  static constexpr uint64_t kMoveIntervalMs = 2;

  MoveCoalescer(InputStub& next, std::mutex& lock, Clock clock);
  ~MoveCoalescer() override;
  MoveCoalescer(const MoveCoalescer&) = delete;
  MoveCoalescer& operator=(const MoveCoalescer&) = delete;

  bool Inject(const InputEvent& event) override;
  // Forgets the waiting move.
  void Drop() { pending_.reset(); }
  bool HasPending() const { return pending_.has_value(); }

 private:
  void FlushLoop();
  void SendPending();

  std::mutex& lock_;
  Clock clock_;
  std::optional<InputEvent> pending_;
  uint64_t lastMoveMs_ = 0;
  bool moveSent_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread flusher_;  // started with the first waiting move; joined first
};

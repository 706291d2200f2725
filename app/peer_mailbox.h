#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What one peer's messages leave for the UI thread. However fast the peer
// sends, at most one UI task is queued for it, and what waits is bounded:
// a "held back" flag, the latest clipboard text and the latest file status
// line, and the first file to reveal.
class PeerMailbox {
 public:
  // Longer clipboard texts are not synchronised (UTF-16 code units).
  static constexpr size_t kMaxClipUnits = 60000;

  // `wake` queues one UI task that calls Take; it runs on the caller's thread.
  explicit PeerMailbox(std::function<void()> wake) : wake(std::move(wake)) {}

  void NoteInputHeldBack();
  // A longer text is dropped; a newer text replaces one still waiting.
  void PutClip(std::string text);
  // A newer line replaces one still waiting; a reveal path is kept until taken.
  void PutStatus(std::string text, bool warning, const std::string& revealPath);

  struct Status {
    std::string text;
    bool warning = false;
  };
  struct Batch {
    bool inputHeldBack = false;
    std::optional<std::string> clip;
    std::optional<Status> status;
    std::string revealPath;
  };
  // Everything waiting; the next message queues a new task.
  Batch Take();

 private:
  void Wake(std::unique_lock<std::mutex>& lock);

  const std::function<void()> wake;
  std::mutex mutex;
  bool queued = false;
  Batch pending;
};


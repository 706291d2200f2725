#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What one peer's control messages leave for the UI thread. However fast the
// peer sends, at most one UI task is queued for it, and what waits is bounded:
// one "held back" flag and the latest clipboard text.
class CtrlMailbox {
 public:
  // Longer clipboard texts are not synchronised (UTF-16 code units).
  static constexpr size_t kMaxClipUnits = 60000;

  // `wake` queues one UI task that calls Take; it runs on the caller's thread.
  explicit CtrlMailbox(std::function<void()> wake) : wake(std::move(wake)) {}

  void NoteInputHeldBack();
  // A longer text is dropped; a newer text replaces one still waiting.
  void PutClip(std::string text);

  struct Batch {
    bool inputHeldBack = false;
    std::optional<std::string> clip;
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

// UTF-16 code units of a UTF-8 text (malformed bytes count as one each).
size_t Utf16Length(std::string_view utf8);

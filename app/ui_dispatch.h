#pragma once
#include <functional>

// Work for the UI thread. Tasks run one at a time in posting order, from the
// Qt event loop. Callable from any thread; never blocks.
using UiTask = std::function<void()>;

// Queues the task. Returns false, and frees the task without running it, when
// no dispatcher exists (before App::Run made it, or after it is gone).
bool PostUiTask(UiTask task);

// Queues the task after `delayMs` milliseconds. There is no cancelling: the
// task checks its own generation counter when it runs.
void PostUiTaskAfter(int delayMs, UiTask task);

// Receives the posted tasks. Exactly one exists while App::Run's loop runs;
// create it on the UI thread.
class UiDispatcher {
 public:
  UiDispatcher();
  ~UiDispatcher();
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

 private:
  class Receiver;
  Receiver* receiver_;
};

// Runs one task as the dispatcher does: a thrown exception is logged as
// "ui task: " + its text and swallowed.
void RunUiTask(UiTask& task) noexcept;

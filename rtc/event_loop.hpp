#pragma once
// The thread of one peer connection: a GLib main loop that runs libnice,
// the DTLS handshake, SCTP input, timers and every application callback of
// that connection. Other threads hand it work through Post().
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace rtc::impl {

uint64_t NowMs();

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* Context() const { return context_; }

  // Runs `task` on the loop thread in posting order; dropped once the loop
  // has finished. Safe from any thread, the loop thread included.
  void Post(std::function<void()> task);

  // Runs `task` once on the loop thread after `delayMs`; dropped with the loop.
  void PostAfter(unsigned delayMs, std::function<void()> task);

  // Calls `tick` every `intervalMs` on the loop thread until StopTicks().
  void StartTicks(unsigned intervalMs, std::function<void()> tick);
  void StopTicks();

  // Blocks the calling thread (the connection's own) until Quit().
  void Run();
  void Quit();

 private:
  static int RunTasksThunk(void* self);
  static int TickThunk(void* self);
  void RunTasks();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GSource* tickSource_ = nullptr;  // loop thread only
  std::function<void()> tick_;

  // Lock order: leaf; never held while a task runs.
  std::mutex taskMutex_;
  std::deque<std::function<void()>> tasks_;
  bool taskSourcePending_ = false;
  bool finished_ = false;
};

}  // namespace rtc::impl

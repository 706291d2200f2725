/*
 * Runs posted tasks, one-shot timers and a periodic tick on a private GLib main context,
 * dispatched by the thread inside Run. Post queues a task under taskMutex_ and makes sure one
 * source is pending to drain the queue. Standard exceptions from callbacks are logged and do not
 * leave the loop. Once Run has ended, Post discards new tasks.
 */
#include "rtc/event_loop.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <glib.h>

#include "rtc/log.hpp"

namespace rtc::impl {

// Monotonic, so wall clock changes do not affect it; only differences between two values mean
// anything.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

EventLoop::EventLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

EventLoop::~EventLoop() {
  StopTicks();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void EventLoop::Post(std::function<void()> task) {
  std::lock_guard lock(taskMutex_);
  if (finished_) return;
  tasks_.push_back(std::move(task));
  // One source drains the whole queue, so three posts before it runs attach only one.
  if (taskSourcePending_) return;
  taskSourcePending_ = true;
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority than timers, which could hold tasks back under load.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&EventLoop::RunTasksThunk), this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

int EventLoop::RunTasksThunk(void* self) {
  static_cast<EventLoop*>(self)->RunTasks();
  return G_SOURCE_REMOVE;
}

void EventLoop::RunTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(taskMutex_);
    // The queue is taken whole and run unlocked, so a task may call Post. With the flag cleared
    // under the same lock, such a post attaches a new source and runs in a later pass.
    tasks.swap(tasks_);
    taskSourcePending_ = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      RTC_LOG(Error, std::string("connection task: ") + e.what());
    }
  }
}

void EventLoop::PostAfter(unsigned delayMs, std::function<void()> task) {
  GSource* source = g_timeout_source_new(delayMs);
  auto* held = new std::function<void()>(std::move(task));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          RTC_LOG(Error, std::string("connection timer: ") + e.what());
        }
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void EventLoop::StartTicks(unsigned intervalMs, std::function<void()> tick) {
  StopTicks();
  tick_ = std::move(tick);
  tickSource_ = g_timeout_source_new(intervalMs);
  g_source_set_callback(tickSource_, reinterpret_cast<GSourceFunc>(&EventLoop::TickThunk), this, nullptr);
  // Our reference is kept, unlike in Post, so that StopTicks can destroy the source later.
  g_source_attach(tickSource_, context_);
}

int EventLoop::TickThunk(void* self) {
  auto* loop = static_cast<EventLoop*>(self);
  try {
    if (loop->tick_) loop->tick_();
  } catch (const std::exception& e) {
    RTC_LOG(Error, std::string("connection tick: ") + e.what());
  }
  return G_SOURCE_CONTINUE;
}

void EventLoop::StopTicks() {
  if (!tickSource_) return;
  g_source_destroy(tickSource_);
  g_source_unref(tickSource_);
  tickSource_ = nullptr;
  tick_ = nullptr;
}

void EventLoop::Run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  // Declared outside the locked block so that leftover tasks are destroyed after unlocking; a
  // captured object's destructor could call Post and lock again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(taskMutex_);
    finished_ = true;
    dropped.swap(tasks_);
  }
  // Pending idle sources still point at us; the context goes with the loop.
}

// Run returns once the callback being dispatched has finished.
void EventLoop::Quit() { g_main_loop_quit(loop_); }

}  // namespace rtc::impl

#include "app/ui_dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <exception>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace {

const QEvent::Type kTaskEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TaskEvent : public QEvent {
 public:
  TaskEvent(UiTask task, int delayMs) : QEvent(kTaskEvent), task(std::move(task)), delayMs(delayMs) {}
  UiTask task;
  int delayMs;
};

std::mutex g_mutex;
QObject* g_receiver = nullptr;  // guarded by g_mutex

bool Post(UiTask task, int delayMs) {
  std::lock_guard lock(g_mutex);
  if (!g_receiver) return false;
  // Qt owns the event from here; events still queued when the receiver is
  // destroyed are deleted with their tasks, unrun.
  QCoreApplication::postEvent(g_receiver, new TaskEvent(std::move(task), delayMs));
  return true;
}

}  // namespace

void RunUiTask(UiTask& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    WriteLog(std::string("ui task: ") + e.what());
  } catch (...) {
    WriteLog("ui task: unknown exception");
  }
}

class UiDispatcher::Receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != kTaskEvent) return QObject::event(e);
    auto* te = static_cast<TaskEvent*>(e);
    if (te->delayMs > 0) {
      // The timer belongs to this object, so a pending delay dies with it.
      QTimer::singleShot(te->delayMs, this, [task = std::move(te->task)]() mutable { RunUiTask(task); });
    } else {
      RunUiTask(te->task);
    }
    return true;
  }
};

UiDispatcher::UiDispatcher() : receiver_(new Receiver) {
  std::lock_guard lock(g_mutex);
  g_receiver = receiver_;
}

UiDispatcher::~UiDispatcher() {
  {
    std::lock_guard lock(g_mutex);
    if (g_receiver == receiver_) g_receiver = nullptr;
  }
  delete receiver_;
}

bool PostUiTask(UiTask task) { return Post(std::move(task), 0); }

void PostUiTaskAfter(int delayMs, UiTask task) { Post(std::move(task), delayMs < 1 ? 1 : delayMs); }

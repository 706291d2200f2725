#include "rtc/ws_io.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

#include "rtc/log.hpp"

namespace rtc::impl {

namespace asio = boost::asio;

namespace {

// Two threads: one slow application callback does not stall every socket.
constexpr int kThreads = 2;

thread_local bool t_onIoThread = false;

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::weak_ptr<IoPool> pool;
  int liveThreads = 0;
  bool cleanupHooked = false;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives static destructors of other units
  return *r;
}

void WaitForThreadsGone() {
  Registry& reg = Reg();
  std::unique_lock lock(reg.mutex);
  reg.cleanupHooked = false;
  if (!reg.idle.wait_for(lock, std::chrono::seconds(10), [&] { return reg.liveThreads == 0; }))
    RTC_LOG(Warning, "websocket threads still running at cleanup: sockets are still open");
}

}  // namespace

struct IoPool::State {
  asio::io_context context{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

IoPool::IoPool() : state_(std::make_shared<State>()) {
  // Acquire holds the registry lock and has counted these threads.
  for (int i = 0; i < kThreads; ++i) {
    // Each thread co-owns the context: a thread detached at shutdown may
    // still be returning from run() when the pool object is gone.
    threads_.emplace_back([state = state_]() mutable {
      t_onIoThread = true;
      for (;;) {
        try {
          state->context.run();
          break;
        } catch (const std::exception& e) {
          RTC_LOG(Error, std::string("websocket thread: ") + e.what());
        } catch (...) {
          RTC_LOG(Error, "websocket thread: unknown exception");
        }
      }
      state.reset();
      // TLS leaves per-thread state (random generators) that OpenSSL would
      // only free in a thread-exit hook; free it before we count as gone.
      OPENSSL_thread_stop();
      std::lock_guard lock(Reg().mutex);
      if (--Reg().liveThreads == 0) Reg().idle.notify_all();
    });
  }
}

IoPool::~IoPool() {
  state_->work.reset();
  state_->context.stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // the last socket died on this thread; it leaves run() next
    else
      t.join();
  }
}

std::shared_ptr<IoPool> IoPool::Acquire() {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mutex);
  if (auto pool = reg.pool.lock()) return pool;
  reg.liveThreads += kThreads;
  std::shared_ptr<IoPool> pool(new IoPool);
  reg.pool = pool;
  if (!reg.cleanupHooked) {
    reg.cleanupHooked = true;
    RegisterCleanup(WaitForThreadsGone);
  }
  return pool;
}

boost::asio::io_context& IoPool::context() { return state_->context; }

bool IoPool::OnIoThread() { return t_onIoThread; }

}  // namespace rtc::impl

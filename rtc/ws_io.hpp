#pragma once
// Threads that run every WebSocket of the process. Started by the first
// socket or server, stopped when the last one is gone.
#include <utility>  // before asio: g++ 12 needs std::exchange declared

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace rtc::impl {

class IoPool {
 public:
  // The running pool, started if none runs. Holders keep it running.
  static std::shared_ptr<IoPool> Acquire();
  // True on one of the pool's threads.
  static bool OnIoThread();

  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context();

 private:
  struct State;
  IoPool();

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace rtc::impl

#pragma once
// Internal WebSocket objects behind rtc::WebSocket and rtc::WebSocketServer.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/websocket.hpp"
#include "rtc/callback.hpp"

namespace rtc::impl {

inline constexpr std::chrono::milliseconds kDefaultConnectionTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultPingInterval{10000};
inline constexpr int kDefaultMaxOutstandingPings = 2;
inline constexpr size_t kDefaultMaxMessageSize = 256 * 1024;

class WebSocketImpl {
 public:
  using State = WebSocket::State;

  virtual ~WebSocketImpl() = default;

  // Client only. Throws std::invalid_argument for a malformed URL or CA text,
  // std::logic_error when the socket was opened before.
  virtual void open(const std::string& url) = 0;
  virtual void close() = 0;
  // Throws std::runtime_error when not open.
  virtual void send(message_variant data) = 0;

  State state() const { return state_.load(); }
  std::optional<std::string> remoteAddress() const;
  std::optional<std::string> path() const;

  void onOpen(std::function<void()> cb) { gate_.Set(open_, std::move(cb)); }
  void onClosed(std::function<void()> cb) { gate_.Set(closed_, std::move(cb)); }
  void onError(std::function<void(std::string)> cb) { gate_.Set(error_, std::move(cb)); }
  void onMessage(std::function<void(message_variant)> cb) { gate_.Set(message_, std::move(cb)); }
  void resetCallbacks();

 protected:
  void fireOpen() { gate_.Call(open_); }
  void fireClosed() { gate_.Call(closed_); }
  void fireError(std::string text) { gate_.Call(error_, std::move(text)); }
  void fireMessage(message_variant data) { gate_.Call(message_, std::move(data)); }
  void setRemoteAddress(std::string text);
  void setPath(std::string text);

  std::atomic<State> state_{State::Closed};

 private:
  mutable std::mutex infoMutex_;
  std::optional<std::string> remoteAddress_;
  std::optional<std::string> path_;

  CallbackGate gate_;
  CallbackSlot<void()> open_;
  CallbackSlot<void()> closed_;
  CallbackSlot<void(std::string)> error_;
  CallbackSlot<void(message_variant)> message_;
};

std::shared_ptr<WebSocketImpl> MakeClientWebSocket(const WebSocketConfiguration& config);

class WebSocketServerImpl {
 public:
  virtual ~WebSocketServerImpl() = default;
  virtual uint16_t port() const = 0;
  virtual void stop() = 0;
  void onClient(std::function<void(std::shared_ptr<WebSocket>)> cb) { gate_.Set(client_, std::move(cb)); }

 protected:
  void fireClient(std::shared_ptr<WebSocket> ws) { gate_.Call(client_, std::move(ws)); }
  void resetCallbacks();

 private:
  CallbackGate gate_;
  CallbackSlot<void(std::shared_ptr<WebSocket>)> client_;
};

// Throws std::runtime_error when the server cannot listen.
std::shared_ptr<WebSocketServerImpl> MakeWebSocketServer(const WebSocketServerConfiguration& config);

}  // namespace rtc::impl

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
  virtual void Open(const std::string& url) = 0;
  virtual void Close() = 0;
  // Throws std::runtime_error when not open.
  virtual void Send(message_variant data) = 0;

  State GetState() const { return state_.load(); }
  // Payload bytes of text and binary messages accepted by Send and not yet
  // written to the socket.
  size_t BufferedAmount() const { return buffered_.load(); }
  std::optional<std::string> RemoteAddress() const;
  std::optional<std::string> Path() const;

  void SetOnOpen(std::function<void()> cb) { gate_.Set(open_, std::move(cb)); }
  void SetOnClosed(std::function<void()> cb) { gate_.Set(closed_, std::move(cb)); }
  void SetOnError(std::function<void(std::string)> cb) { gate_.Set(error_, std::move(cb)); }
  void SetOnMessage(std::function<void(message_variant)> cb) { gate_.Set(message_, std::move(cb)); }
  void ResetCallbacks();

 protected:
  void TriggerOpen() { gate_.Call(open_); }
  void TriggerClosed() { gate_.Call(closed_); }
  void TriggerError(std::string text) { gate_.Call(error_, std::move(text)); }
  void TriggerMessage(message_variant data) { gate_.Call(message_, std::move(data)); }
  void SetRemoteAddress(std::string text);
  void SetPath(std::string text);

  std::atomic<State> state_{State::Closed};
  std::atomic<size_t> buffered_{0};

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
  virtual uint16_t Port() const = 0;
  virtual void Stop() = 0;
  void SetOnClient(std::function<void(std::shared_ptr<WebSocket>)> cb) { gate_.Set(client_, std::move(cb)); }

 protected:
  void TriggerClient(std::shared_ptr<WebSocket> ws) { gate_.Call(client_, std::move(ws)); }
  void ResetCallbacks();

 private:
  CallbackGate gate_;
  CallbackSlot<void(std::shared_ptr<WebSocket>)> client_;
};

// Throws std::runtime_error when the server cannot listen.
std::shared_ptr<WebSocketServerImpl> MakeWebSocketServer(const WebSocketServerConfiguration& config);

}  // namespace rtc::impl

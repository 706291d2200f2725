#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.hpp"
#include "rtc/configuration.hpp"

namespace rtc {

namespace impl {
class WebSocketImpl;
}

// WebSocket client (ws://, wss://) and the server's accepted sockets.
// Callbacks run on library threads; send() is safe from any thread.
class WebSocket {
 public:
  enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

  WebSocket();
  explicit WebSocket(WebSocketConfiguration config);
  explicit WebSocket(std::shared_ptr<impl::WebSocketImpl> impl);  // accepted by a server
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Starts connecting; the outcome arrives through onOpen or onError and
  // onClosed. Throws std::invalid_argument for a malformed URL.
  void open(const std::string& url);
  void close();

  State readyState() const;
  bool isOpen() const;
  bool isClosed() const;
  // "ip:port" of the peer, IPv6 in brackets; empty before connecting.
  std::optional<std::string> remoteAddress() const;
  // Request path of an accepted socket, or of the opened URL.
  std::optional<std::string> path() const;

  // Bytes of messages queued by send() and not yet written to the socket.
  size_t bufferedAmount() const;
  // True when queued. Throws std::runtime_error when the socket is not open.
  bool send(message_variant data);
  bool send(const std::byte* data, size_t size);

  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string error)> callback);
  void onMessage(std::function<void(message_variant data)> callback);
  // After it returns no callback of this socket starts any more.
  void resetCallbacks();

 private:
  std::shared_ptr<impl::WebSocketImpl> impl_;
};

namespace impl {
class WebSocketServerImpl;
}

class WebSocketServer {
 public:
  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit WebSocketServer(WebSocketServerConfiguration config);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  uint16_t port() const;
  void stop();
  // Each client after its WebSocket handshake, already open.
  void onClient(std::function<void(std::shared_ptr<WebSocket> client)> callback);

 private:
  std::shared_ptr<impl::WebSocketServerImpl> impl_;
};

}  // namespace rtc

#include "rtc/websocket.hpp"

#include <stdexcept>

#include "rtc/ws_impl.hpp"

namespace rtc {

namespace impl {

std::optional<std::string> WebSocketImpl::remoteAddress() const {
  std::lock_guard lock(infoMutex_);
  return remoteAddress_;
}

std::optional<std::string> WebSocketImpl::path() const {
  std::lock_guard lock(infoMutex_);
  return path_;
}

void WebSocketImpl::setRemoteAddress(std::string text) {
  std::lock_guard lock(infoMutex_);
  remoteAddress_ = std::move(text);
}

void WebSocketImpl::setPath(std::string text) {
  std::lock_guard lock(infoMutex_);
  path_ = std::move(text);
}

void WebSocketImpl::resetCallbacks() {
  CallbackSlot<void()> open, closed;
  CallbackSlot<void(std::string)> error;
  CallbackSlot<void(message_variant)> message;
  gate_.Reset([&] {
    open.swap(open_);
    closed.swap(closed_);
    error.swap(error_);
    message.swap(message_);
  });
  // the callbacks' captures are released here, after the lock
}

void WebSocketServerImpl::resetCallbacks() {
  CallbackSlot<void(std::shared_ptr<WebSocket>)> client;
  gate_.Reset([&] { client.swap(client_); });
}

}  // namespace impl

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config) : impl_(impl::MakeClientWebSocket(config)) {}

WebSocket::WebSocket(std::shared_ptr<impl::WebSocketImpl> impl) : impl_(std::move(impl)) {
  if (!impl_) throw std::invalid_argument("WebSocket: no implementation");
}

WebSocket::~WebSocket() {
  // Nothing of ours may run once the owner is gone; the socket winds down
  // on the library's threads.
  impl_->resetCallbacks();
  impl_->close();
}

void WebSocket::open(const std::string& url) { impl_->open(url); }

void WebSocket::close() { impl_->close(); }

WebSocket::State WebSocket::readyState() const { return impl_->state(); }

bool WebSocket::isOpen() const { return impl_->state() == State::Open; }

bool WebSocket::isClosed() const { return impl_->state() == State::Closed; }

std::optional<std::string> WebSocket::remoteAddress() const { return impl_->remoteAddress(); }

std::optional<std::string> WebSocket::path() const { return impl_->path(); }

bool WebSocket::send(message_variant data) {
  impl_->send(std::move(data));
  return true;
}

bool WebSocket::send(const std::byte* data, size_t size) {
  impl_->send(binary(data, data + size));
  return true;
}

void WebSocket::onOpen(std::function<void()> callback) { impl_->onOpen(std::move(callback)); }

void WebSocket::onClosed(std::function<void()> callback) { impl_->onClosed(std::move(callback)); }

void WebSocket::onError(std::function<void(std::string error)> callback) {
  impl_->onError(std::move(callback));
}

void WebSocket::onMessage(std::function<void(message_variant data)> callback) {
  impl_->onMessage(std::move(callback));
}

void WebSocket::resetCallbacks() { impl_->resetCallbacks(); }

WebSocketServer::WebSocketServer(WebSocketServerConfiguration config)
    : impl_(impl::MakeWebSocketServer(config)) {}

WebSocketServer::~WebSocketServer() { impl_->stop(); }

uint16_t WebSocketServer::port() const { return impl_->port(); }

void WebSocketServer::stop() { impl_->stop(); }

void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket> client)> callback) {
  impl_->onClient(std::move(callback));
}

}  // namespace rtc

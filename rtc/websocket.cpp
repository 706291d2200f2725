/*
 * Connects the public WebSocket and WebSocketServer classes to their implementations: public calls
 * are forwarded to impl_, which a factory creates or a server hands in. The implementation is held
 * by shared_ptr and can outlive its public object, so a WebSocket going away first cuts off the
 * owner's callbacks and then lets the connection wind down. The remote address and the path are
 * guarded by infoMutex_, since library threads set them while callers may be reading.
 */
#include "rtc/websocket.hpp"

#include <stdexcept>

#include "rtc/ws_impl.hpp"

namespace rtc {

namespace impl {

std::optional<std::string> WebSocketImpl::RemoteAddress() const {
  std::lock_guard lock(infoMutex_);
  return remoteAddress_;
}

std::optional<std::string> WebSocketImpl::Path() const {
  std::lock_guard lock(infoMutex_);
  return path_;
}

void WebSocketImpl::SetRemoteAddress(std::string text) {
  std::lock_guard lock(infoMutex_);
  remoteAddress_ = std::move(text);
}

void WebSocketImpl::SetPath(std::string text) {
  std::lock_guard lock(infoMutex_);
  path_ = std::move(text);
}

// The slots are swapped into locals and destroyed with them. Destroying a capture can run other
// code, such as the destructor of a WebSocket it owned, which comes back into this function; under
// the lock that could deadlock.
void WebSocketImpl::ResetCallbacks() {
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

void WebSocketServerImpl::ResetCallbacks() {
  CallbackSlot<void(std::shared_ptr<WebSocket>)> client;
  gate_.Reset([&] { client.swap(client_); });
}

}  // namespace impl

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config) : impl_(impl::MakeClientWebSocket(config)) {}

// Rejecting null here lets the methods and the destructor use impl_ without a check.
WebSocket::WebSocket(std::shared_ptr<impl::WebSocketImpl> impl) : impl_(std::move(impl)) {
  if (!impl_) throw std::invalid_argument("WebSocket: no implementation");
}

WebSocket::~WebSocket() {
  // Nothing of ours may run once the owner is gone; the socket winds down
  // on the library's threads.
  impl_->ResetCallbacks();
  impl_->Close();
}

void WebSocket::open(const std::string& url) { impl_->Open(url); }

void WebSocket::close() { impl_->Close(); }

WebSocket::State WebSocket::readyState() const { return impl_->GetState(); }

bool WebSocket::isOpen() const { return impl_->GetState() == State::Open; }

bool WebSocket::isClosed() const { return impl_->GetState() == State::Closed; }

std::optional<std::string> WebSocket::remoteAddress() const { return impl_->RemoteAddress(); }

std::optional<std::string> WebSocket::path() const { return impl_->Path(); }

size_t WebSocket::bufferedAmount() const { return impl_->BufferedAmount(); }

// A refusal arrives as an exception from Send, so the result is true whenever the call returns.
bool WebSocket::send(message_variant data) {
  impl_->Send(std::move(data));
  return true;
}

// The bytes are copied into a buffer of their own, so the caller may reuse its memory once this
// returns.
bool WebSocket::send(const std::byte* data, size_t size) {
  impl_->Send(binary(data, data + size));
  return true;
}

void WebSocket::onOpen(std::function<void()> callback) { impl_->SetOnOpen(std::move(callback)); }

void WebSocket::onClosed(std::function<void()> callback) { impl_->SetOnClosed(std::move(callback)); }

void WebSocket::onError(std::function<void(std::string error)> callback) {
  impl_->SetOnError(std::move(callback));
}

void WebSocket::onMessage(std::function<void(message_variant data)> callback) {
  impl_->SetOnMessage(std::move(callback));
}

void WebSocket::resetCallbacks() { impl_->ResetCallbacks(); }

WebSocketServer::WebSocketServer(WebSocketServerConfiguration config)
    : impl_(impl::MakeWebSocketServer(config)) {}

WebSocketServer::~WebSocketServer() { impl_->Stop(); }

uint16_t WebSocketServer::port() const { return impl_->Port(); }

void WebSocketServer::stop() { impl_->Stop(); }

void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket> client)> callback) {
  impl_->SetOnClient(std::move(callback));
}

}  // namespace rtc

/*
 * Turns the events of one WebSocket into the owner's callbacks. Connect drops any earlier socket,
 * stores the new one and installs its handlers before opening it; Send and BinarySender take their
 * own reference through Socket(). socketMutex guards only the pointer, not the traffic. Failures
 * while opening go to onClosed instead of being thrown.
 */
#include "signaling/signal_client.h"

#include <chrono>
#include <exception>
#include <variant>

#include "config/agent_config.h"
#include "platform/log.h"
#include "rtc/websocket.hpp"

using nlohmann::json;

std::string SerializeCompact(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

SignalClient::SignalClient(SignalCallbacks cb) : callbacks(std::move(cb)) {}

SignalClient::~SignalClient() {
  Close();
  callbacks = {};
}

// Hands out a counted reference, so the socket outlives the caller's use even if Close() empties
// the member meanwhile.
std::shared_ptr<rtc::WebSocket> SignalClient::Socket() const {
  std::lock_guard lock(socketMutex);
  return socket;
}

void SignalClient::Connect(const AgentConfig& config) {
  rtc::WebSocketConfiguration wsConfig;
  wsConfig.disableTlsVerification = false;
  if (!config.caPem.empty()) wsConfig.caCertificatePem = config.caPem;
  wsConfig.connectionTimeout = std::chrono::milliseconds(kConnectTimeoutMs);
  wsConfig.pingInterval = std::chrono::milliseconds(kPingIntervalMs);
  wsConfig.maxMessageSize = kMaxMessageSize;

  // The handlers copy the callbacks, so they never reach into a client that
  // has been destroyed in the meantime.
  const SignalCallbacks cb = callbacks;
  try {
    // The earlier socket loses its handlers here, so a second Connect does not report that
    // socket's closing.
    Close();
    auto ws = std::make_shared<rtc::WebSocket>(wsConfig);
    {
      std::lock_guard lock(socketMutex);
      socket = ws;
    }
    ws->onOpen([cb] {
      if (cb.onOpen) cb.onOpen();
    });
    ws->onClosed([cb] {
      if (cb.onClosed) cb.onClosed("closed");
    });
    // An error and a later close each report through onClosed, so the owner must accept more than
    // one call.
    ws->onError([cb](std::string error) {
      WriteLog("ws error: " + error);
      if (cb.onClosed) cb.onClosed(error);
    });
    ws->onMessage([cb](rtc::message_variant data) {
      if (auto* bin = std::get_if<rtc::binary>(&data)) {
        if (!bin->empty() && cb.onBinary) cb.onBinary(bin->data(), bin->size());
        return;
      }
      const auto& text = std::get<std::string>(data);
      // With exceptions off, bad JSON gives a discarded value; is_object() is false for it, and
      // the frame is dropped.
      json message = json::parse(text, nullptr, false, false);
      if (message.is_object() && cb.onMessage) cb.onMessage(message);
    });
    ws->open(config.wsUrl);
  } catch (const std::exception& e) {
    WriteLog(std::string("ws open: ") + e.what());
    if (cb.onClosed) cb.onClosed(e.what());
  }
}

void SignalClient::Send(const json& message) {
  auto ws = Socket();
  if (!ws || !ws->isOpen()) return;
  try {
    ws->send(SerializeCompact(message));
  } catch (const std::exception&) {
    // The socket closed meanwhile; its close event follows.
  }
}

std::function<bool(const std::vector<std::byte>&)> SignalClient::BinarySender() {
  // The weak reference binds the sender to this socket without keeping it alive.
  std::weak_ptr<rtc::WebSocket> weak = Socket();
  return [weak](const std::vector<std::byte>& bytes) {
    auto ws = weak.lock();
    if (!ws || !ws->isOpen()) return false;
    // An honest technician's credits keep far less than this queued; a
    // backlog past it means the frames are not leaving, so stop adding.
    if (ws->bufferedAmount() + bytes.size() > kMaxQueuedBinaryBytes) return false;
    try {
      ws->send(bytes.data(), bytes.size());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
}

void SignalClient::Close() {
  std::shared_ptr<rtc::WebSocket> ws;
  {
    std::lock_guard lock(socketMutex);
    // Emptied under the lock, closed outside it; a second call finds null and returns.
    ws = std::move(socket);
    socket.reset();
  }
  if (!ws) return;
  try {
    // Handlers go first, so this close is not reported as a lost connection.
    ws->resetCallbacks();
    ws->close();
  } catch (const std::exception& e) {
    WriteLog(std::string("ws close: ") + e.what());
  }
}

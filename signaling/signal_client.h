#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AgentConfig;
namespace rtc {
class WebSocket;
}

struct SignalCallbacks {
  std::function<void()> onOpen;
  // One text frame that parsed as a JSON object.
  std::function<void(const nlohmann::json& message)> onMessage;
  // "closed", the library's error text, or why the socket could not open.
  std::function<void(const std::string& reason)> onClosed;
  // One non-empty binary frame.
  std::function<void(const std::byte* data, size_t size)> onBinary;
};

// The connection to the support server: one secure WebSocket. No retries:
// the owner makes a new client to try again. Callbacks run on library
// threads.
class SignalClient {
 public:
  static constexpr int kConnectTimeoutMs = 15000;
  static constexpr int kPingIntervalMs = 20000;
  static constexpr size_t kMaxMessageSize = 263168;
  // The binary sender refuses a frame that would queue more than this.
  static constexpr size_t kMaxQueuedBinaryBytes = 8 * 1024 * 1024;

  explicit SignalClient(SignalCallbacks callbacks);
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Opens config.wsUrl, trusting config.caPem when it is set. Returns at once.
  void Connect(const AgentConfig& config);
  // Sends one compact text frame when open; otherwise drops the message.
  void Send(const nlohmann::json& message);
  // Sends binary frames on the socket open now; false once it is gone or
  // closed, even after a reconnect, and while kMaxQueuedBinaryBytes are
  // waiting to be written.
  std::function<bool(const std::vector<std::byte>&)> BinarySender();
  // No callback of the current socket runs after it returns, except one a
  // library thread had already started. Idempotent.
  void Close();

 private:
  std::shared_ptr<rtc::WebSocket> Socket() const;

  SignalCallbacks callbacks;
  mutable std::mutex socketMutex;
  std::shared_ptr<rtc::WebSocket> socket;
};

// The compact form sent on the wire: members sorted, UTF-8 unescaped;
// invalid UTF-8 is replaced rather than failing the send.
std::string SerializeCompact(const nlohmann::json& message);

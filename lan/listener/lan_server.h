#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rtc {
class WebSocket;
class WebSocketServer;
}  // namespace rtc

// 0 means no client.
using LanClientId = uint32_t;

// The agent's LAN listener: plain WebSocket on the LAN port, at most
// kMaxClients sockets and kMaxClientsPerAddress from one address, each given
// an id that is never reused. A socket that has not sent a "lan-hello"
// within kHelloTimeoutMs is closed, and when the listener is full the oldest
// such socket makes room for a new one, so idle sockets cannot keep viewers
// out.
// Every effect reaches the owner through `post` (the UI thread), in the
// order the events of one socket arrived; nothing is reported after
// destruction starts. What peers cause in the log is bounded (LogThrottle).
class LanServer {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using OnMessage = std::function<void(LanClientId client, const std::string& peerAddress,
                                       const nlohmann::json& message)>;
  using OnClosed = std::function<void(LanClientId client)>;
  using Clock = std::function<uint64_t()>;

  static constexpr size_t kMaxClients = 8;
  static constexpr size_t kMaxClientsPerAddress = 2;
  static constexpr size_t kMaxMessageSize = 65536;
  static constexpr int kHandshakeTimeoutMs = 10000;
  static constexpr uint64_t kHelloTimeoutMs = 5000;

  // Without a clock TickCountMs: the hello deadline and the log's intervals.
  LanServer(Post post, OnMessage onMessage, OnClosed onClosed, Clock clock = {});
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // Listens on every interface (or on bindAddress: tests use loopback).
  // False, logged, when the port cannot be had.
  bool Start(uint16_t port, std::optional<std::string> bindAddress = std::nullopt);
  uint16_t Port() const { return port; }

  // One compact text frame; an unknown or closed client is skipped.
  void Send(LanClientId client, const nlohmann::json& message);
  // Ends the conversation from our side: no onClosed follows for it.
  void Drop(LanClientId client);

  size_t ClientCount() const;

  // A refused request, and one taken up, written through the listener's
  // bounded log.
  void LogRefusal(const std::string& text);
  void LogRequest(const std::string& text);

 private:
  struct Core;
  static void Accept(const std::shared_ptr<Core>& core, std::shared_ptr<rtc::WebSocket> socket);
  // Closes the sockets past their hello deadline; flushes the log summaries.
  static void Sweep(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core;
  std::unique_ptr<rtc::WebSocketServer> server;
  std::thread sweeper;
  uint16_t port = 0;
};

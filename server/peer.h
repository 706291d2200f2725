#pragma once
// Between the sockets (server/net.cpp) and the protocol (the hub): a peer is
// one WebSocket as the protocol sees it, `Connections` what the sockets
// report to.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// WebSocket close codes the server uses.
enum class CloseCode : uint16_t {
  kNormal = 1000,
  kPolicy = 1008,  // too many errors, over the rate, a send queue past its bound
};

class Peer {
 public:
  virtual ~Peer() = default;
  // Queue one frame; never blocks and never calls back into the hub. A peer
  // whose queue passes its bound is closed instead ("send-queue-full").
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::shared_ptr<const std::string> frame) = 0;
  // Like SendText, but a snapshot still waiting in the queue is replaced
  // (moved to the back) instead of sent twice: a slow reader costs one. One
  // buffer is shared by every peer it goes to.
  virtual void SendSnapshot(std::shared_ptr<const std::string> text) { SendText(*text); }
  // Close after what is queued has gone out; with kPolicy at once, dropping
  // what is queued. `reason` goes into the close frame (at most 123 bytes).
  virtual void Close(CloseCode code = CloseCode::kNormal, std::string reason = {}) = 0;
  virtual size_t QueuedBytes() const = 0;
  // Client address without the port.
  virtual std::string Address() const = 0;
};

// What the sockets talk to. Thread-safe; calls for one id come in order.
class Connections {
 public:
  using Id = uint64_t;
  virtual ~Connections() = default;
  virtual Id AddAgent(std::shared_ptr<Peer> peer) = 0;
  virtual Id AddTechnician(std::shared_ptr<Peer> peer) = 0;
  virtual void OnText(Id id, std::string_view text) = 0;
  // Forwards a relay frame to the other side of the sender's session; the
  // peer it went to (for back-pressure), or null when it was dropped.
  virtual std::shared_ptr<Peer> OnBinary(Id id, std::shared_ptr<const std::string> frame) = 0;
  virtual void OnClosed(Id id) = 0;
  // Expiries and timeouts; called a few times a second.
  virtual void Tick() = 0;
  // Ends every session and closes every peer.
  virtual void Shutdown() = 0;
  // True once no peer is left.
  virtual bool Empty() = 0;
};

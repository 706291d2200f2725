#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/relay_crypto.h"

// Logical channels of a relay frame.
enum class RelayChannel : uint8_t {
  Credit = 0,      // 4 bytes: the receiver's running byte count, little-endian
  Screen = 1,      // one binary screen message
  Ctrl = 2,        // one control text message
  FileText = 3,    // one file-channel text message
  FileBinary = 4,  // one file-channel binary message
};

struct RelayHandlers {
  std::function<void(const std::string& text)> onCtrl;
  std::function<void(const std::variant<std::vector<std::byte>, std::string>& message)> onFile;
  // The relay stopped carrying frames; runs at most once, on the thread that
  // found out.
  std::function<void()> onBroken;
};

// The session's traffic as encrypted binary messages on the signaling
// socket, once the direct path is given up: key agreement, the frames that
// arrive before the technician's key, sealing and opening in counter order,
// and the credits that stand in for a data channel's buffered amount.
//
// Thread use: Begin, Accept and Close from the owner's thread; OnBinary from
// the socket's receive thread; Send from any thread. Handlers run on the
// receive thread (or inside Accept, for the early frames) with the receive
// lock held, so they must not call back into Accept, OnBinary or Close.
class RelayTransport {
 public:
  using Sender = std::function<bool(const std::vector<std::byte>&)>;

  static constexpr size_t kMaxPayload = 262144;
  static constexpr size_t kMaxEarlyFrames = 64;
  // A credit goes back once the received total has grown by more than this.
  static constexpr uint32_t kCreditStep = 65535;

  explicit RelayTransport(RelayHandlers handlers);
  ~RelayTransport();
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Makes the key pair and keeps the sender. Returns the commitment to the
  // own key, or "" when the key pair could not be made (logged) or the relay
  // was begun or closed before.
  std::string Begin(Sender sender);
  // The own key text, revealed once the technician's key is in; "" before
  // Begin.
  std::string KeyText() const;
  // Agrees the keys with the technician's key text, then delivers the frames
  // that came before it, in order. False for a bad key (logged) or when the
  // relay is not waiting for a key.
  bool Accept(std::string_view peerKeyText);
  // One binary message from the signaling socket.
  void OnBinary(const std::byte* data, size_t size);
  // Seals and sends one message; false when the relay is not open, the
  // payload is larger than kMaxPayload, or the socket refused it.
  bool Send(RelayChannel channel, std::span<const std::byte> payload);

  bool IsOpen() const { return phase.load() == Phase::Open; }
  // Bytes sent on counted channels and not yet credited by the technician.
  uint32_t Unacknowledged() const { return relaySent.load() - relayAcked.load(); }
  std::string Sas() const;
  // No handler runs after it returns; later frames and sends are refused.
  void Close();

  // Test seam: start the flow-control counters anywhere (to cross 2^32).
  void SetFlowCountersForTesting(uint32_t sent, uint32_t received);

 private:
  enum class Phase { Idle, Waiting, Open, Done };

  // Both under queueMutex.
  void ProcessFrame(std::span<const std::byte> frame);
  void Broken(const std::string& reason);
  bool SendLocked(RelayChannel channel, std::span<const std::byte> payload, bool counted);

  const RelayHandlers handlers;
  std::atomic<Phase> phase{Phase::Idle};

  // The receive side: the early queue, the received counters and opening
  // (the cipher's receive direction). Always taken before cryptoMutex.
  std::mutex queueMutex;
  std::deque<std::vector<std::byte>> early;
  uint32_t relayReceived = 0;
  uint32_t relayCredited = 0;
  std::vector<std::byte> plain;  // reused for every opened frame

  // Key agreement, sealing (the send direction) and the sender, so frames
  // reach the socket in counter order.
  mutable std::mutex cryptoMutex;
  RelayCrypto crypto;
  Sender sender;
  std::vector<std::byte> sealed;  // reused for every sealed frame

  std::atomic<uint32_t> relaySent{0};
  std::atomic<uint32_t> relayAcked{0};
  std::atomic<bool> brokenReported{false};
};

#pragma once
// SCTP through usrsctp over DTLS records: the association, the per-stream
// send queues with their buffered amounts, message assembly, stream resets
// and notifications. usrsctp is process-wide (sctp_engine.cpp); each
// transport registers under an id that usrsctp hands back to its callbacks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/datachannel.hpp"
#include "rtc/sctp_reassembly.hpp"

struct socket;

namespace rtc::impl {

class EventLoop;

// The send side of one channel as the queues see it.
struct OutboundStream {
  explicit OutboundStream(Reliability r) : reliability(std::move(r)) {}
  const Reliability reliability;
  std::atomic<size_t> buffered{0};  // queued here and not yet taken by usrsctp
  std::atomic<size_t> lowThreshold{0};
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  // What the layer above hears, always on the loop thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnSctpConnected() = 0;
    virtual void OnSctpDisconnected() = 0;
    virtual void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<std::byte> data) = 0;
    // The peer reset its outgoing side of `stream`.
    virtual void OnSctpStreamReset(uint16_t stream) = 0;
    virtual void OnSctpBufferedLow(const std::shared_ptr<OutboundStream>& out) = 0;
    virtual void OnSctpSendFailed(const std::shared_ptr<OutboundStream>& out) = 0;
    // The queues made progress: closing channels may reset their streams.
    virtual void OnSctpFlushed() = 0;
  };
  // Writes one SCTP packet as one DTLS record; 0 on success.
  using PacketSender = std::function<int(const void* data, size_t size)>;

  enum class SendResult { Sent, Queued };

  SctpTransport(std::shared_ptr<EventLoop> loop, Listener& listener, PacketSender send, size_t maxMessageSize);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Registers with usrsctp; before any packet can flow.
  void Register();
  // Loop thread, in the handshake-done path: usrsctp must be connecting
  // before the peer's INIT is fed in. False when the socket cannot be made.
  bool Start(uint16_t remotePort);
  // Loop thread: feeds decrypted records in; what they produce is handed to
  // the listener before this returns.
  void Feed(const unsigned char* base, const std::vector<std::pair<size_t, size_t>>& records);
  void Stop();

  bool Connected() const { return connected_.load(); }

  // Any thread. Throws std::runtime_error when there is no association or
  // usrsctp refuses the message. `out` is empty for control messages, which
  // travel reliable and ordered and count in no buffered amount.
  SendResult Send(uint16_t stream, uint32_t ppid, std::vector<std::byte> data,
                  const std::shared_ptr<OutboundStream>& out);
  // Loop thread: resets our outgoing side of `stream` (retried on Tick when busy).
  void ResetStream(uint16_t stream);
  // Loop thread: drops everything queued.
  void ClearQueues();
  // Loop thread, from the connection's timer.
  void Tick();

  // usrsctp's callbacks, through the registry.
  void OnData(void* data, size_t length, uint16_t stream, uint32_t tsn, uint32_t ppid, int flags);
  void OnSendSpace();
  int Output(void* buffer, size_t length);
  uintptr_t Id() const { return id_; }

  static constexpr uint16_t kStreams = 1024;
  // The send buffer holds several messages; the largest message we send fits
  // into the free space that wakes the send queue.
  static constexpr size_t kSendBuffer = 4 * 1024 * 1024;
  static constexpr size_t kSendWakeThreshold = 1024 * 1024;
  static constexpr size_t kReceiveBuffer = 4 * 1024 * 1024;

 private:
  struct OutMessage {
    std::shared_ptr<OutboundStream> out;  // empty for control messages
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
    size_t accounted;  // bytes counted in the buffered amount
  };
  struct Inbound {
    enum class Kind { Message, AssocUp, AssocDown, StreamReset } kind;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    std::vector<std::byte> data;
  };
  enum class TryResult { Sent, WouldBlock, Failed };

  TryResult TrySendLocked(const OutMessage& message);
  bool TryResetLocked(uint16_t stream);
  void Flush();
  void ScheduleFlush();
  void Drain();
  void ScheduleDrain();
  void ParseNotification(const std::byte* data, size_t length);  // inboundMutex_ held

  std::shared_ptr<EventLoop> loop_;
  Listener& listener_;
  PacketSender send_;
  uintptr_t id_ = 0;
  std::atomic<bool> connected_{false};
  std::vector<uint16_t> pendingResets_;  // loop thread

  // Lock order: outermost of the transports. Held around usrsctp_sendv,
  // whose output goes through the DTLS lock and then the ICE agent lock.
  std::mutex sendMutex_;
  struct socket* socket_ = nullptr;
  std::map<uint16_t, std::deque<OutMessage>> queues_;
  std::atomic<size_t> queuedMessages_{0};
  std::atomic<bool> flushScheduled_{false};

  // Lock order: a leaf, taken in usrsctp's receive callback only to store.
  std::mutex inboundMutex_;
  std::deque<Inbound> inbound_;
  SctpReassembly assembly_;
  std::vector<std::byte> notification_;
  std::atomic<bool> drainScheduled_{false};
};

// Process-wide usrsctp (sctp_engine.cpp).
void SctpAcquire();
uintptr_t RegisterSctp(std::weak_ptr<SctpTransport> transport);
void UnregisterSctp(uintptr_t id);
std::shared_ptr<SctpTransport> LookupSctp(uintptr_t id);
void ConnectionThreadStarted();
void ConnectionThreadFinished();
// Fills in the CRC32c of an outgoing SCTP packet when usrsctp leaves it to us.
void SctpChecksum(void* packet, size_t length);
// Before anything that may start an SCTP timer (a packet in or out): brings
// usrsctp's clock up to date when the timer thread has been running slowly.
void SctpActivity();

}  // namespace rtc::impl

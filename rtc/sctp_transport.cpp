/*
 * Runs one SCTP association on a usrsctp socket and moves messages between it and the listener.
 * Incoming records enter through Feed, usrsctp calls back into OnData, and the results wait in
 * inbound_ until Drain passes them to the listener with no lock held. Outgoing messages go
 * straight to usrsctp while their stream has no backlog; otherwise they queue, and Flush sends
 * them once space returns. Register must come before Start, since the id it obtains serves as
 * socket address and callback argument. Stop closes the socket first and gives up the id
 * afterwards.
 */
#include "rtc/sctp_transport.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <usrsctp.h>

#include "rtc/dtls_transport.hpp"
#include "rtc/event_loop.hpp"
#include "rtc/log.hpp"

namespace rtc::impl {
namespace {

// The transport whose received records this thread is feeding to usrsctp;
// what they produce is drained right after, without a posted task.
thread_local const SctpTransport* t_feeding = nullptr;

// The callback owns the buffer usrsctp passes in, so it is freed even when the id no longer maps
// to a live transport. The payload protocol id arrives in network order, mirroring the htonl in
// TrySendLocked.
int SctpReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
                int flags, void* ulp) {
  auto transport = LookupSctp(reinterpret_cast<uintptr_t>(ulp));
  if (transport && data) transport->OnData(data, length, info.rcv_sid, info.rcv_tsn, ntohl(info.rcv_ppid), flags);
  free(data);
  return 1;
}

int SctpSendSpace(struct socket*, uint32_t, void* ulp) {
  if (auto transport = LookupSctp(reinterpret_cast<uintptr_t>(ulp))) transport->OnSendSpace();
  return 0;
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<EventLoop> loop, Listener& listener, PacketSender send,
                             size_t maxMessageSize)
    : loop_(std::move(loop)), listener_(listener), send_(std::move(send)), assembly_(maxMessageSize) {}

// Withdraws the id only if Stop has not already done so and zeroed it. The socket is closed by
// Stop, not here.
SctpTransport::~SctpTransport() {
  if (id_) UnregisterSctp(id_);
}

// Separate from the constructor because weak_from_this needs a shared_ptr that already owns the
// object. SctpAcquire goes first, as usrsctp must be initialised before an address is registered
// with it.
void SctpTransport::Register() {
  SctpAcquire();
  id_ = RegisterSctp(weak_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(id_));
}

// usrsctp's outgoing packets arrive here through SctpOutput. The checksum has to be written before
// send_, which passes the packet on for encryption.
int SctpTransport::Output(void* buffer, size_t length) {
  SctpChecksum(buffer, length);
  return send_(buffer, length);
}

// Sets every option before connecting, so that the association is created with them. Returning
// true means only that connecting has begun; success or failure arrives later as an
// SCTP_ASSOC_CHANGE notification.
bool SctpTransport::Start(uint16_t remotePort) {
  SctpActivity();
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, SctpReceive, SctpSendSpace,
                                       kSendWakeThreshold, reinterpret_cast<void*>(id_));
  if (!sock) {
    RTC_LOG(Error, "sctp socket creation failed");
    return false;
  }
  usrsctp_set_non_blocking(sock, 1);
  struct linger linger = {1, 0};
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
  int on = 1;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  // Subscribes to the events that reach OnData flagged MSG_NOTIFICATION. Without
  // SCTP_ASSOC_CHANGE, for one, the listener would never hear that the association came up.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  int sndbuf = static_cast<int>(kSendBuffer);
  int rcvbuf = static_cast<int>(kReceiveBuffer);
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // Path MTU discovery is off, so usrsctp keeps to the fixed size set below instead of probing for
  // a larger one.
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = DtlsTransport::kMtu;  // DTLS adds its 37 bytes on top
  params.spp_hbinterval = 3000;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  struct sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  // Acknowledges every second packet, or after 20 ms if no second one comes.
  sack.sack_delay = 20;
  sack.sack_freq = 2;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack);

  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(5000);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    RTC_LOG(Error, std::string("sctp bind failed: ") + std::strerror(errno));
    usrsctp_close(sock);
    return false;
  }
  {
    // Send may run on any thread and reads socket_ under this lock. Until this point the socket is
    // known only to this function, which is why a failed bind closes it directly.
    std::lock_guard lock(sendMutex_);
    socket_ = sock;
  }
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  int r = usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
  // EINPROGRESS is the normal result on a non-blocking socket. After any other error socket_ stays
  // set, and Stop is what closes it.
  if (r != 0 && errno != EINPROGRESS) {
    RTC_LOG(Error, std::string("sctp connect failed: ") + std::strerror(errno));
    return false;
  }
  return true;
}

// Each record is an offset and length into base. While t_feeding is set, ScheduleDrain on this
// thread posts nothing, because the Drain at the end delivers whatever the whole batch produced.
void SctpTransport::Feed(const unsigned char* base, const std::vector<std::pair<size_t, size_t>>& records) {
  // Outside the DTLS lock: usrsctp writes its answers through DTLS again.
  SctpActivity();
  t_feeding = this;
  for (auto [offset, length] : records)
    usrsctp_conninput(reinterpret_cast<void*>(id_), base + offset, length, 0);
  t_feeding = nullptr;
  Drain();
}

void SctpTransport::OnData(void* data, size_t length, uint16_t stream, uint32_t tsn, uint32_t ppid, int flags) {
  const auto* bytes = static_cast<const std::byte*>(data);
  {
    std::lock_guard lock(inboundMutex_);
    // A notification may come in several parts, so they are collected until MSG_EOR and parsed
    // once. For ordinary data the same flag marks the last piece of a message.
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), bytes, bytes + length);
      if (flags & MSG_EOR) {
        ParseNotification(notification_.data(), notification_.size());
        notification_.clear();
      }
    } else {
      assembly_.AddPiece(stream, tsn, ppid, bytes, length, (flags & MSG_EOR) != 0,
                         [this](SctpReassembly::Message m) {
                           inbound_.push_back({Inbound::Kind::Message, m.stream, m.ppid, std::move(m.data)});
                         });
    }
  }
  ScheduleDrain();
}

// Copies the bytes into a zeroed, properly aligned union before reading any field. Each case first
// checks that the length covers its own structure, so a short notification is ignored.
void SctpTransport::ParseNotification(const std::byte* data, size_t length) {
  sctp_notification n;
  if (length < sizeof(n.sn_header)) return;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data, std::min(length, sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(sctp_assoc_change)) return;
      uint16_t st = n.sn_assoc_change.sac_state;
      // A restart counts as coming up; Drain reports it only if the transport was not already
      // connected.
      if (st == SCTP_COMM_UP || st == SCTP_RESTART) inbound_.push_back({Inbound::Kind::AssocUp, 0, 0, {}});
      else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC)
        inbound_.push_back({Inbound::Kind::AssocDown, 0, 0, {}});
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (length < sizeof(sctp_stream_reset_event)) return;
      uint16_t flags = n.sn_strreset_event.strreset_flags;
      if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      // Only resets of the peer's outgoing side matter here; completion of our own is not passed
      // on.
      if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      // The stream numbers follow the fixed structure, two bytes each, so four bytes after it name
      // two streams. They are read from data because the copy in n may be cut short.
      size_t count = (std::min<size_t>(length, n.sn_strreset_event.strreset_length) - sizeof(sctp_stream_reset_event)) /
                     sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        uint16_t s;
        std::memcpy(&s, data + sizeof(sctp_stream_reset_event) + i * sizeof(uint16_t), sizeof s);
        // What was in progress on the stream never finishes.
        assembly_.ResetStream(s, [this](SctpReassembly::Message m) {
          inbound_.push_back({Inbound::Kind::Message, m.stream, m.ppid, std::move(m.data)});
        });
        // Queued after the messages that ResetStream released, so the listener gets a stream's
        // finished messages before it hears of the reset.
        inbound_.push_back({Inbound::Kind::StreamReset, s, 0, {}});
      }
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // The peer abandoned a message half-delivered (partial reliability):
      // drop it so the messages behind it flow.
      if (length < sizeof(sctp_pdapi_event)) return;
      if (n.sn_pdapi_event.pdapi_indication != SCTP_PARTIAL_DELIVERY_ABORTED) return;
      assembly_.AbortPartial(static_cast<uint16_t>(n.sn_pdapi_event.pdapi_stream), [this](SctpReassembly::Message m) {
        inbound_.push_back({Inbound::Kind::Message, m.stream, m.ppid, std::move(m.data)});
      });
      break;
    }
    case SCTP_SEND_FAILED_EVENT:
      RTC_LOG(Debug, "sctp: send failed");  // expected for what is queued when a connection goes
      break;
    default:
      break;
  }
}

// The exchange lets one posted task serve many events. The task holds a weak pointer, so a pending
// drain does not keep the transport alive.
void SctpTransport::ScheduleDrain() {
  if (t_feeding == this) return;
  if (drainScheduled_.exchange(true)) return;
  auto weak = weak_from_this();
  loop_->Post([weak] {
    if (auto self = weak.lock()) self->Drain();
  });
}

void SctpTransport::Drain() {
  // Cleared before the queue is looked at: an event stored after the last empty swap then finds
  // the flag down and posts a new task. Clearing it at the end could leave that event stranded.
  drainScheduled_ = false;
  // Loops because listener calls, made without the lock, may lead to further events.
  for (;;) {
    std::deque<Inbound> events;
    {
      std::lock_guard lock(inboundMutex_);
      events.swap(inbound_);
    }
    if (events.empty()) return;
    for (auto& event : events) {
      switch (event.kind) {
        case Inbound::Kind::AssocUp:
          if (!connected_.exchange(true)) listener_.OnSctpConnected();
          break;
        case Inbound::Kind::AssocDown:
          connected_ = false;
          listener_.OnSctpDisconnected();
          break;
        case Inbound::Kind::StreamReset:
          listener_.OnSctpStreamReset(event.stream);
          break;
        case Inbound::Kind::Message:
          listener_.OnSctpMessage(event.stream, event.ppid, std::move(event.data));
          break;
      }
    }
  }
}

// Tries usrsctp directly only when the stream's queue is empty; overtaking queued messages would
// break their order. The buffered amount grows only if the message is queued, so one sent at once
// never shows in it.
SctpTransport::SendResult SctpTransport::Send(uint16_t stream, uint32_t ppid, std::vector<std::byte> data,
                                              const std::shared_ptr<OutboundStream>& out) {
  OutMessage message;
  message.out = out;
  message.stream = stream;
  message.ppid = ppid;
  message.data = std::move(data);
  message.accounted = out ? message.data.size() : 0;
  SctpActivity();
  std::lock_guard lock(sendMutex_);
  if (!socket_) throw std::runtime_error("connection is not established");
  auto& queue = queues_[message.stream];
  if (queue.empty()) {
    auto result = TrySendLocked(message);
    if (result == TryResult::Sent) return SendResult::Sent;
    if (result == TryResult::Failed) throw std::runtime_error("sctp send failed");
  }
  if (message.out) message.out->buffered += message.accounted;
  queue.push_back(std::move(message));
  ++queuedMessages_;
  return SendResult::Queued;
}

// Needs sendMutex_ held and socket_ set. A retransmission limit takes precedence over a lifetime
// when both are given, and with neither the message is fully reliable. WouldBlock leaves the
// message with the caller to try again.
SctpTransport::TryResult SctpTransport::TrySendLocked(const OutMessage& message) {
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = message.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(message.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (message.out) {
    const auto& r = message.out->reliability;
    if (r.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (r.maxRetransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *r.maxRetransmits;
    } else if (r.maxPacketLifeTimeMs) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *r.maxPacketLifeTimeMs;
    }
  }
  // Empty messages travel as one zero byte (RFC 8831, 6.6).
  static const std::byte zero{0};
  const void* data = message.data.empty() ? &zero : message.data.data();
  size_t size = message.data.empty() ? 1 : message.data.size();
  ssize_t n = usrsctp_sendv(socket_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return TryResult::Sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return TryResult::WouldBlock;
  return TryResult::Failed;
}

// Called by usrsctp when kSendWakeThreshold bytes are free. It takes no lock and leaves the
// sending to the loop thread.
void SctpTransport::OnSendSpace() {
  if (queuedMessages_.load() > 0) ScheduleFlush();
}

void SctpTransport::ScheduleFlush() {
  if (flushScheduled_.exchange(true)) return;
  auto weak = weak_from_this();
  loop_->Post([weak] {
    if (auto self = weak.lock()) self->Flush();
  });
}

// Sends queued messages round by round: with a1, a2 on one stream and b1 on the next, the order is
// a1, b1, a2. The first WouldBlock ends the whole pass, since all streams share one send buffer. A
// message that fails is dropped and its bytes are taken off the buffered amount like those of a
// sent one.
void SctpTransport::Flush() {
  flushScheduled_ = false;
  std::vector<std::shared_ptr<OutboundStream>> low;
  std::vector<std::shared_ptr<OutboundStream>> failed;
  {
    std::lock_guard lock(sendMutex_);
    if (!socket_) return;
    bool blocked = false;
    bool progress = true;
    // One message per stream per round keeps a busy channel from starving the others.
    while (progress && !blocked) {
      progress = false;
      for (auto it = queues_.begin(); it != queues_.end() && !blocked;) {
        auto& queue = it->second;
        if (queue.empty()) {
          it = queues_.erase(it);
          continue;
        }
        OutMessage& message = queue.front();
        auto result = TrySendLocked(message);
        if (result == TryResult::WouldBlock) {
          blocked = true;
          break;
        }
        if (message.out) {
          size_t before = message.out->buffered.fetch_sub(message.accounted);
          size_t after = before - message.accounted;
          size_t threshold = message.out->lowThreshold.load();
          // Fires only on the crossing. With a threshold of 1000, going from 1500 to 900 reports
          // low, and going on from 900 to 400 does not.
          if (before > threshold && after <= threshold) low.push_back(message.out);
          if (result == TryResult::Failed) failed.push_back(message.out);
        }
        queue.pop_front();
        --queuedMessages_;
        progress = true;
        ++it;
      }
    }
  }
  // Runs after the lock is released, because a listener that calls Send from here would lock
  // sendMutex_ a second time.
  for (auto& out : failed) listener_.OnSctpSendFailed(out);
  for (auto& out : low) listener_.OnSctpBufferedLow(out);
  listener_.OnSctpFlushed();
}

// True means there is nothing to retry: the request was accepted, there is no socket, or the error
// is a lasting one. False asks the caller to keep the stream in pendingResets_.
bool SctpTransport::TryResetLocked(uint16_t stream) {
  if (!socket_) return true;
  // The structure ends in a list of stream numbers, so the buffer adds room for one and is aligned
  // for the cast.
  alignas(sctp_reset_streams) unsigned char buffer[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* request = reinterpret_cast<sctp_reset_streams*>(buffer);
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = 1;
  std::memcpy(buffer + sizeof(sctp_reset_streams), &stream, sizeof stream);
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof buffer) == 0) return true;
  // Another reset may be in flight; the tick retries.
  return !(errno == EALREADY || errno == EBUSY || errno == EAGAIN || errno == EINPROGRESS);
}

void SctpTransport::ResetStream(uint16_t stream) {
  SctpActivity();
  std::lock_guard lock(sendMutex_);
  if (!TryResetLocked(stream)) pendingResets_.push_back(stream);
}

void SctpTransport::Tick() {
  if (!pendingResets_.empty()) {
    // The list is emptied first, so streams that are still busy can be put back while the old list
    // is walked. The lock ends with this block, as Flush takes it again.
    auto resets = std::move(pendingResets_);
    pendingResets_.clear();
    std::lock_guard lock(sendMutex_);
    for (uint16_t s : resets)
      if (!TryResetLocked(s)) pendingResets_.push_back(s);
  }
  if (queuedMessages_.load() > 0) Flush();
}

// Subtracts what each message had added, so the buffered amounts no longer include discarded data.
// No low-buffer callback is made.
void SctpTransport::ClearQueues() {
  std::lock_guard lock(sendMutex_);
  for (auto& [id, queue] : queues_)
    for (auto& message : queue)
      if (message.out) message.out->buffered -= message.accounted;
  queues_.clear();
  queuedMessages_ = 0;
}

// Once socket_ is null, Send throws, Flush returns early and resets count as done. A second call
// finds neither socket nor id and changes nothing in usrsctp.
void SctpTransport::Stop() {
  struct socket* sock = nullptr;
  {
    std::lock_guard lock(sendMutex_);
    sock = socket_;
    socket_ = nullptr;
  }
  connected_ = false;
  // Must precede the withdrawal of the id: the ABORT leaves through SctpOutput, which finds this
  // transport by that id.
  if (sock) usrsctp_close(sock);  // linger 0: the peer gets an ABORT
  if (id_) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    UnregisterSctp(id_);
    id_ = 0;
  }
}

}  // namespace rtc::impl

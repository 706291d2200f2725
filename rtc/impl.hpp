/*
 * Declares a connection class that keeps signaling, ICE, DTLS and SCTP state together, along with
 * its data channels and the process-wide functions they share. State is grouped by who may touch
 * it: some fields belong to the loop thread, others sit beside a mutex, and single values read
 * across threads are atomic. The connection owns its channels through shared pointers while they
 * point back weakly. C libraries reach a connection through static functions or a registered id.
 */
#pragma once
// Internal classes of the rtc library behind the public pimpl headers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/log.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/sdp.hpp"

// Forward declarations spare includers the GLib, libnice and OpenSSL headers. Repeating a typedef
// is legal in C++ as long as it names the same type, so these must match the libraries' own.
typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
// Declared at global scope on purpose: first mentioned inside the namespace, `struct socket` would
// become a new type, unrelated to the one usrsctp uses.
struct socket;

namespace rtc::impl {

// Calls a stored callback with its owner's callback lock held, so that a
// reset on another thread waits for a running callback and none starts after.
// The lock is recursive: callbacks may reset or replace callbacks.
template <typename Fn, typename... Args>
void InvokeCallback(std::recursive_mutex& mutex, const Fn& slot, Args&&... args) {
  // Held for the whole callback. A callback that waits for another thread which needs this same
  // lock will therefore deadlock.
  std::lock_guard lock(mutex);
  if (!slot) return;
  Fn copy = slot;  // the callback may replace itself
  // An exception ends here because the caller may itself be running below a C library's callback,
  // and C frames must not be unwound.
  try {
    copy(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    RTC_LOG(Error, std::string("callback threw: ") + e.what());
  } catch (...) {
    RTC_LOG(Error, "callback threw");
  }
}

class PeerConnectionImpl;

// Must be created through std::make_shared or another shared_ptr, since the connection's calls
// take channels as shared pointers. The public atomics can be read without a lock, but two of them
// read in turn are not one consistent snapshot.
class DataChannelImpl : public std::enable_shared_from_this<DataChannelImpl> {
 public:
  enum class State { Connecting, Open, Closing, Closed };

  DataChannelImpl(std::weak_ptr<PeerConnectionImpl> pc, std::string label, std::string protocol,
                  Reliability reliability, bool negotiated);

  // These four are fixed at construction, so any thread may read them without a lock.
  const std::string label;
  const std::string protocol;
  const Reliability reliability;
  const bool negotiated;

  // An int rather than uint16_t, so that -1 for "no stream yet" stays distinct from the ids 0 to
  // 65535.
  std::atomic<int> stream{-1};
  std::atomic<State> state{State::Connecting};
  std::atomic<size_t> buffered{0};
  std::atomic<size_t> lowThreshold{0};
  std::atomic<bool> outgoingReset{false};

  bool Send(message_variant data);
  void Close();
  size_t MaxMessageSize() const;

  // Library side, on the connection's thread.
  void TriggerOpen();
  void TriggerClosed();  // once
  void TriggerMessage(message_variant data);
  void TriggerBufferedLow();
  void TriggerError(std::string error);

  void SetOnOpen(std::function<void()> cb);
  void SetOnClosed(std::function<void()> cb);
  void SetOnError(std::function<void(std::string)> cb);
  void SetOnMessage(std::function<void(message_variant)> cb);
  void SetOnBufferedLow(std::function<void()> cb);
  void ResetCallbacks();

 private:
  void FlushPending();

  // Weak because the connection holds its channels strongly; a strong pointer here would form a
  // cycle and neither would be freed. Every use has to lock() it and handle a connection that is
  // gone.
  std::weak_ptr<PeerConnectionImpl> pc_;
  std::atomic<bool> closedReported_{false};
  // One lock covers all five slots below, and it has the type InvokeCallback() expects.
  std::recursive_mutex callbackMutex_;
  std::function<void()> onOpen_, onClosed_, onBufferedLow_;
  std::function<void(std::string)> onError_;
  std::function<void(message_variant)> onMessage_;
  // Messages that arrive before an onMessage callback exists wait here.
  static constexpr size_t kMaxPendingBytes = 16 * 1024 * 1024;
  // The limit is on bytes, not on the number of messages: 16 * 1024 * 1024 is 16777216.
  std::deque<message_variant> pending_;
  size_t pendingBytes_ = 0;
  bool pendingOverflowLogged_ = false;
  bool flushing_ = false;
};

// Process-wide pieces: usrsctp with its timer thread, and the registry
// that maps the opaque ids usrsctp hands back to live connections.
void SctpAcquire();
// Takes a weak pointer, so registration alone does not keep a connection alive. Lookup returns a
// shared one, which holds the connection for as long as the caller works with it.
uintptr_t RegisterConnection(std::weak_ptr<PeerConnectionImpl> pc);
void UnregisterConnection(uintptr_t id);
std::shared_ptr<PeerConnectionImpl> LookupConnection(uintptr_t id);
// Called before the thread is created, with ConnectionThreadFinished() near the thread's end, so a
// connection whose thread has not begun running is already counted.
void ConnectionThreadStarted();
void ConnectionThreadFinished();
int SctpOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
// Fills in the CRC32c of an outgoing SCTP packet when usrsctp leaves it to us.
void SctpChecksum(void* packet, size_t length);

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  using State = PeerConnection::State;
  using GatheringState = PeerConnection::GatheringState;

  explicit PeerConnectionImpl(Configuration config);
  ~PeerConnectionImpl();
  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object, and the thread needs such a pointer to itself.
  void Start();

  // Public API.
  State state() const { return state_.load(); }
  GatheringState gatheringState() const { return gathering_.load(); }
  // Returns a copy, which stays valid when the stored description changes; empty until one is set.
  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;
  void SetRemoteDescription(Description description);
  void AddRemoteCandidate(Candidate candidate);
  std::shared_ptr<DataChannelImpl> CreateDataChannel(std::string label, DataChannelInit init);
  void Close();
  void ResetCallbacks();

  // Guards the slots below. Assigning a std::function while another thread calls it is a data
  // race, so setters need this lock too.
  std::recursive_mutex callbackMutex;
  std::function<void(Description)> onLocalDescription;
  std::function<void(Candidate)> onLocalCandidate;
  std::function<void(State)> onStateChange;
  std::function<void(GatheringState)> onGatheringStateChange;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;

  // Channel side.
  bool SendMessage(const std::shared_ptr<DataChannelImpl>& channel, uint16_t stream, uint32_t ppid,
                   std::vector<std::byte> data);
  void CloseChannel(std::shared_ptr<DataChannelImpl> channel);
  size_t RemoteMaxMessageSize() const;

  // Transport side (any thread).
  int DtlsSendRecord(const void* data, size_t size);
  void OnSctpData(void* data, size_t length, uint16_t stream, uint32_t tsn, uint32_t ppid, int flags);
  void OnSctpSendSpace();
  int IceSend(const char* data, size_t size);

  // Loop-thread entry points for the C callbacks.
  void OnIceRecv(const char* data, size_t size);
  void OnIceCandidate(NiceCandidate* candidate);
  void OnIceGatheringDone();
  void OnIceComponentState(unsigned state);
  bool OnTick();

 private:
  // Owns its payload, so it can wait in a queue after the sender's call has returned. The shared
  // pointer also keeps the channel alive for that time.
  struct OutMessage {
    std::shared_ptr<DataChannelImpl> channel;  // empty for control messages
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
    size_t accounted;  // bytes counted in the channel's buffered amount
  };
  // `kind` tells which of the other fields carry meaning. It alone has no default, so it must be
  // set when an event is made.
  struct Inbound {
    enum class Kind { Message, AssocUp, AssocDown, StreamReset } kind;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    std::vector<std::byte> data;
  };
  // WouldBlock is distinct from Failed because a full send buffer is temporary and the message can
  // be tried again.
  enum class SendResult { Sent, WouldBlock, Failed };

  void Post(std::function<void()> task);
  void RunTasks();
  // Static because a C callback has no object of its own; the connection arrives through the
  // untyped pointer.
  static int RunTasksThunk(void* self);
  // The shared pointer argument keeps the object alive while its thread runs, even after every
  // outside owner has let go.
  void ThreadMain(std::shared_ptr<PeerConnectionImpl> self);

  void CreateOffer();
  void ApplyRemote(ParsedSdp remote, Description::Type type);
  void AddCandidateOnLoop(const ParsedCandidate& candidate);
  void Gather();
  void StartDtls();
  bool VerifyPeerFingerprint();
  void StartSctp();
  void Drain();
  void ScheduleDrain();
  void ProcessInbound(Inbound& event);
  void ProcessDcep(uint16_t stream, const std::vector<std::byte>& data);
  void OpenPendingChannels();
  void Flush();
  void ScheduleFlush();
  SendResult TrySendLocked(const OutMessage& message);
  bool ResetStreamOnLoop(uint16_t stream);
  void CloseAllChannels();
  void SetState(State state);
  void SetGathering(GatheringState state);
  void FailOrDisconnect(const std::string& why);
  void Teardown();
  void ParseNotification(const std::byte* data, size_t length);

  Configuration config_;
  const size_t localMaxMessageSize_;
  // Atomic so that the getters need no mutex.
  std::atomic<State> state_{State::New};
  std::atomic<GatheringState> gathering_{GatheringState::New};

  // Signaling state.
  mutable std::mutex mutex_;
  // Reading an optional with strings inside is not atomic, so even the const getters must lock,
  // which is why the mutex is mutable.
  std::optional<Description> localDescription_;
  std::optional<Description> remoteDescription_;
  // Covers the gap between posting an offer and storing it. If two channels are created back to
  // back, the second sees this flag and does not schedule another offer.
  bool offerScheduled_ = false;
  bool closing_ = false;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
  // Channels without a stream id. The id depends on the DTLS role, known only after negotiation:
  // the client takes even ids, the server odd ones. If a client finds 0 occupied by a negotiated
  // channel, its first pending channel gets 2.
  std::vector<std::shared_ptr<DataChannelImpl>> unassigned_;
  std::atomic<size_t> remoteMaxMessageSize_{0};

  // Task queue of the connection thread.
  std::mutex taskMutex_;
  std::deque<std::function<void()>> tasks_;
  bool taskSourcePending_ = false;
  bool loopFinished_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GSource* tickSource_ = nullptr;

  // Loop-thread state.
  NiceAgent* agent_ = nullptr;
  // libnice stream ids start at 1, so 0 means there is no stream.
  unsigned streamId_ = 0;
  std::string localUfrag_, localPwd_;
  // Used in an own offer; an answer takes over the offerer's value instead.
  std::string mid_ = "0";
  bool remoteApplied_ = false;
  std::vector<ParsedCandidate> earlyCandidates_;
  ParsedSdp remote_;
  bool dtlsStarted_ = false;
  bool dtlsClient_ = false;
  bool everConnected_ = false;
  // Milliseconds, with 0 for "not yet". A timeout test needs remoteApplied_ as well: now minus 0
  // would exceed any limit at once.
  uint64_t remoteAppliedAt_ = 0;
  uint64_t dtlsStartedAt_ = 0;
  // Atomic, unlike the timestamps beside it, so threads other than the loop may access it.
  std::atomic<uint64_t> lastReceiveAt_{0};
  std::vector<uint16_t> pendingResets_;

  // DTLS.
  std::mutex dtlsMutex_;
  SSL_CTX* sslContext_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;
  bool handshakeDone_ = false;
  std::string localFingerprint_;
  std::vector<unsigned char> readBuffer_;
  std::vector<std::pair<size_t, size_t>> records_;  // loop thread only

  // SCTP.
  uintptr_t sctpId_ = 0;
  std::mutex sendMutex_;
  struct socket* socket_ = nullptr;
  std::atomic<bool> sctpConnected_{false};
  // One queue per stream id keeps messages in order within a stream but sets no order between
  // streams.
  std::map<uint16_t, std::deque<OutMessage>> queues_;
  std::atomic<size_t> queuedMessages_{0};
  std::atomic<bool> flushScheduled_{false};

  std::mutex inboundMutex_;
  std::deque<Inbound> inbound_;
  // One message being put together from pieces. Its members have no defaults, so both flags need a
  // value when an entry is created.
  struct Partial {
    uint32_t tsn;
    uint32_t ppid;
    std::vector<std::byte> data;
    bool complete;
    bool oversized;
  };
  // Each stream has a list of its own, so pieces of messages on different streams do not mix.
  std::map<uint16_t, std::deque<Partial>> assembly_;
  std::vector<std::byte> notification_;
  std::atomic<bool> drainScheduled_{false};
};

}  // namespace rtc::impl

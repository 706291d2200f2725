// Peer connection: negotiation, the channel registry and the data channel
// open protocol, over three transports, each in a file of its own:
//   ice_transport   ICE through libnice (datagrams)
//   dtls_transport  DTLS 1.2 through OpenSSL (records)
//   sctp_transport  SCTP through usrsctp (messages, send queues, assembly)
// Each connection runs an EventLoop on a thread of its own; ICE, the DTLS
// handshake, SCTP input and all application callbacks happen there. Sends
// come from any thread.
//
// Lock order, outermost first; no lock of this file is held while another
// layer, a channel or an application callback is called:
//   SctpTransport::sendMutex_ -> DtlsTransport::mutex_ -> IceTransport::agentMutex_
// Leaves: signalingMutex_, registryMutex_, SctpTransport::inboundMutex_,
// EventLoop::taskMutex_, DataChannelImpl::heldMutex_, every CallbackGate.
// usrsctp_conninput is never called under the DTLS lock (its output comes
// back through DTLS).
#include "rtc/peerconnection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "rtc/dcep.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/event_loop.hpp"
#include "rtc/log.hpp"
#include "rtc/peerconnection_impl.hpp"

namespace rtc {
namespace impl {
namespace {

constexpr size_t kDefaultMaxMessageSize = 262144;
constexpr unsigned kTickMs = 50;
constexpr uint64_t kConnectTimeoutMs = 30000;
// Nothing received for this long is a lasting loss; shorter outages pass.
constexpr uint64_t kSilenceTimeoutMs = 25000;
constexpr unsigned kHoldCandidatesMs = 250;

}  // namespace

PeerConnectionImpl::PeerConnectionImpl(Configuration config)
    : config_(std::move(config)),
      localMaxMessageSize_(config_.maxMessageSize && *config_.maxMessageSize ? *config_.maxMessageSize
                                                                              : kDefaultMaxMessageSize),
      loop_(std::make_shared<EventLoop>()) {}

PeerConnectionImpl::~PeerConnectionImpl() = default;

void PeerConnectionImpl::Start() {
  dtls_ = std::make_unique<DtlsTransport>([this](const char* data, size_t size) { return ice_->Send(data, size); });
  ice_ = std::make_unique<IceTransport>(loop_, config_, static_cast<IceTransport::Listener&>(*this));
  // usrsctp's timer thread may still hold the transport when the connection goes.
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  sctp_ = std::make_shared<SctpTransport>(
      loop_, static_cast<SctpTransport::Listener&>(*this),
      [weak](const void* data, size_t size) {
        auto self = weak.lock();
        return self ? self->dtls_->SendRecord(data, size) : -1;
      },
      localMaxMessageSize_);
  sctp_->Register();
  loop_->StartTicks(kTickMs, [this] { Tick(); });
  ConnectionThreadStarted();
  std::thread(&PeerConnectionImpl::ThreadMain, this, shared_from_this()).detach();
}

void PeerConnectionImpl::ThreadMain(std::shared_ptr<PeerConnectionImpl> self) {
  loop_->Run();
  // This thread's OpenSSL state (its random generators) goes now: once the
  // count below reaches zero the process may exit and clean OpenSSL up
  // before this thread has ended, leaving that state behind.
  OPENSSL_thread_stop();
  ConnectionThreadFinished();
  self.reset();
}

void PeerConnectionImpl::PostToLoop(std::function<void()> task) { loop_->Post(std::move(task)); }

bool PeerConnectionImpl::ReserveHeld(size_t bytes) {
  size_t current = heldBytes_.load();
  do {
    if (current + bytes > kMaxHeldBytes) return false;
  } while (!heldBytes_.compare_exchange_weak(current, current + bytes));
  return true;
}

void PeerConnectionImpl::ReleaseHeld(size_t bytes) { heldBytes_ -= bytes; }

// ---- public API ----

std::optional<Description> PeerConnectionImpl::LocalDescription() const {
  std::lock_guard lock(signalingMutex_);
  return localDescription_;
}

std::optional<Description> PeerConnectionImpl::RemoteDescription() const {
  std::lock_guard lock(signalingMutex_);
  return remoteDescription_;
}

std::string PeerConnectionImpl::LocalFingerprint() const { return dtls_->LocalFingerprint(); }

std::string PeerConnectionImpl::RemoteFingerprint() const { return dtls_->RemoteFingerprint(); }

void PeerConnectionImpl::SetRemoteDescription(Description description) {
  ParsedSdp parsed = ParseSdp(description.sdp());
  auto type = description.type();
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) throw std::logic_error("peer connection is closed");
    if (remoteDescription_) throw std::logic_error("remote description already set");
    if (type == Description::Type::Offer) {
      if (localDescription_ || offerScheduled_) throw std::logic_error("offer received while offering");
    } else if (type == Description::Type::Answer) {
      if (!localDescription_ || localDescription_->type() != Description::Type::Offer)
        throw std::logic_error("answer received without a local offer");
    } else {
      throw std::logic_error("unsupported description type " + description.typeString());
    }
    remoteDescription_ = description;
  }
  remoteMaxMessageSize_ = parsed.maxMessageSize;
  dtls_->SetRemoteFingerprint(parsed.fingerprint);
  loop_->Post([this, parsed = std::move(parsed), type]() mutable { ApplyRemote(std::move(parsed), type); });
}

void PeerConnectionImpl::AddRemoteCandidate(Candidate candidate) {
  ParsedCandidate parsed = ParseCandidate(candidate.candidate());
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) return;
  }
  loop_->Post([this, parsed = std::move(parsed)] { ice_->AddRemoteCandidate(parsed); });
}

std::shared_ptr<DataChannelImpl> PeerConnectionImpl::CreateDataChannel(std::string label, DataChannelInit init) {
  if (label.size() > 0xffff || init.protocol.size() > 0xffff) throw std::invalid_argument("label too long");
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), std::move(label), std::move(init.protocol),
                                                   init.reliability, init.negotiated);
  bool needOffer = false;
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) throw std::logic_error("peer connection is closed");
    if (!localDescription_ && !remoteDescription_ && !offerScheduled_ && !config_.disableAutoNegotiation) {
      offerScheduled_ = true;
      needOffer = true;
    }
  }
  {
    std::lock_guard lock(registryMutex_);
    if (registryClosed_) throw std::logic_error("peer connection is closed");
    if (init.negotiated) {
      if (!init.id || *init.id >= SctpTransport::kStreams)
        throw std::invalid_argument("negotiated channel needs a stream id");
      if (channels_.count(*init.id)) throw std::invalid_argument("stream id already in use");
      channel->SetStream(*init.id);
      channels_[*init.id] = channel;
    } else {
      unassigned_.push_back(channel);
    }
  }
  if (needOffer) loop_->Post([this] { CreateOffer(); });
  if (sctp_->Connected()) loop_->Post([this] { OpenPendingChannels(); });
  return channel;
}

void PeerConnectionImpl::Close() {
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) return;
    closing_ = true;
  }
  loop_->Post([this] { Teardown(); });
}

void PeerConnectionImpl::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  gate_.Set(onDataChannel_, std::move(cb));
}

void PeerConnectionImpl::ResetCallbacks() {
  CallbackSlot<void(Description)> description;
  CallbackSlot<void(Candidate)> candidate;
  CallbackSlot<void(State)> state;
  CallbackSlot<void(GatheringState)> gathering;
  CallbackSlot<void(std::shared_ptr<DataChannel>)> channel;
  gate_.Reset([&] {
    description.swap(onLocalDescription_);
    candidate.swap(onLocalCandidate_);
    state.swap(onStateChange_);
    gathering.swap(onGatheringStateChange_);
    channel.swap(onDataChannel_);
  });
}

size_t PeerConnectionImpl::RemoteMaxMessageSize() const {
  // 0 until the peer's description is known, or when it announces no limit.
  size_t remote = remoteMaxMessageSize_.load();
  size_t limit = remote == 0 ? localMaxMessageSize_ : remote;
  return std::min(limit, SctpTransport::kSendWakeThreshold);
}

// ---- negotiation, on the loop ----

LocalSdpParams PeerConnectionImpl::LocalParams(bool offer) const {
  LocalSdpParams params;
  params.offer = offer;
  params.iceUfrag = ice_->LocalUfrag();
  params.icePwd = ice_->LocalPwd();
  params.fingerprint = dtls_->LocalFingerprint();
  params.setup = offer ? SetupRole::ActPass : dtlsClient_ ? SetupRole::Active : SetupRole::Passive;
  params.mid = mid_;
  params.maxMessageSize = localMaxMessageSize_;
  params.sessionId = std::random_device{}() & 0x7fffffff;
  return params;
}

void PeerConnectionImpl::CreateOffer() {
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) return;
  }
  ice_->SetControlling(true);
  Description description(BuildSdp(LocalParams(true)), Description::Type::Offer);
  {
    std::lock_guard lock(signalingMutex_);
    localDescription_ = description;
  }
  gate_.Call(onLocalDescription_, description);
  SetGathering(GatheringState::InProgress);
  ice_->Gather();
}

void PeerConnectionImpl::ApplyRemote(ParsedSdp remote, Description::Type type) {
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) return;
  }
  remote_ = std::move(remote);
  bool offer = type == Description::Type::Offer;
  if (offer) {
    ice_->SetControlling(false);
    mid_ = remote_.mid;
    // We answer active (DTLS client) unless the offerer insists on that role.
    dtlsClient_ = remote_.setup != SetupRole::Active;
  } else {
    dtlsClient_ = remote_.setup == SetupRole::Passive;
  }
  if (!ice_->SetRemoteCredentials(remote_.iceUfrag, remote_.icePwd)) {
    FailOrDisconnect("cannot set remote ice credentials");
    return;
  }
  remoteApplied_ = true;
  remoteAppliedAt_ = NowMs();
  for (const auto& line : remote_.candidates) {
    try {
      ice_->AddRemoteCandidate(ParseCandidate(line));
    } catch (const std::invalid_argument&) {
      // a malformed candidate in the SDP is skipped like a trickled one
    }
  }
  if (offer) {
    Description description(BuildSdp(LocalParams(false)), Description::Type::Answer);
    {
      std::lock_guard lock(signalingMutex_);
      localDescription_ = description;
    }
    gate_.Call(onLocalDescription_, description);
    SetGathering(GatheringState::InProgress);
    ice_->Gather();
  }
  SetState(State::Connecting);
  if (offer || dtlsClient_) {
    // As DTLS client we send the first flight, and only once our own check
    // succeeded: nothing of the peer's can be lost, so no reason to wait.
    // A browser has no candidates we can check (mDNS names) and would
    // otherwise sit out the whole wait below.
    ReleaseCandidates();
  } else {
    // Our own checks go first; the candidates follow once one succeeded,
    // or after a moment for peers that only our candidates let through.
    loop_->PostAfter(kHoldCandidatesMs, [this] { ReleaseCandidates(); });
  }
}

// ---- ICE events ----

// An offerer's candidates wait for the answer. A peer that knows them
// early checks us before we know its credentials; libnice answers such a
// check but drops the data that follows from the still unverified address,
// and the peer's first DTLS flight is then lost until its retransmission a
// second later.
void PeerConnectionImpl::OnIceCandidate(std::string line) {
  if (holdCandidates_) {
    heldCandidates_.push_back(std::move(line));
    return;
  }
  try {
    Candidate out(line, mid_);
    gate_.Call(onLocalCandidate_, out);
  } catch (const std::invalid_argument&) {
    RTC_LOG(Warning, "unusable local candidate " + line);
  }
}

void PeerConnectionImpl::OnIceGatheringDone() {
  if (holdCandidates_) {
    gatheringDoneHeld_ = true;
    return;
  }
  SetGathering(GatheringState::Complete);
}

void PeerConnectionImpl::ReleaseCandidates() {
  if (!holdCandidates_) return;
  holdCandidates_ = false;
  auto held = std::move(heldCandidates_);
  heldCandidates_.clear();
  for (auto& line : held) OnIceCandidate(std::move(line));
  if (gatheringDoneHeld_) SetGathering(GatheringState::Complete);
  gatheringDoneHeld_ = false;
}

void PeerConnectionImpl::OnIceConnected() {
  ReleaseCandidates();
  if (!dtls_->Started()) StartDtls();
}

void PeerConnectionImpl::OnIceFailed() { FailOrDisconnect("ice failed"); }

void PeerConnectionImpl::OnIceReceive(const char* data, size_t size) {
  auto first = static_cast<unsigned char>(data[0]);
  if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
  if (!dtls_->Started()) {
    if (!remoteApplied_) return;
    StartDtls();
  }
  lastReceiveAt_ = NowMs();
  auto received = dtls_->Receive(data, size, [this] { OnHandshake(); });
  if (received.failed) {
    RTC_LOG(Error, received.failure);
    SetState(State::Failed);
    return;
  }
  sctp_->Feed(dtls_->Records(), received.records);
  if (received.peerClosed) {
    RTC_LOG(Info, "dtls: peer closed the connection");
    FailOrDisconnect("peer closed");
  }
}

// ---- DTLS ----

void PeerConnectionImpl::StartDtls() {
  lastReceiveAt_ = NowMs();
  dtls_->Start(dtlsClient_);
}

void PeerConnectionImpl::OnHandshake() {
  // Connect before the first SCTP packet arrives.
  if (!sctp_->Start(remote_.sctpPort)) SetState(State::Failed);
}

void PeerConnectionImpl::Tick() {
  uint64_t now = NowMs();
  dtls_->HandleTimeout();
  State current = state_.load();
  if (current == State::Connecting && remoteApplied_ && now - remoteAppliedAt_ > kConnectTimeoutMs) {
    FailOrDisconnect("connection timed out");
  } else if (current == State::Connected && now - lastReceiveAt_.load() > kSilenceTimeoutMs) {
    FailOrDisconnect("peer silent");
  }
  sctp_->Tick();
}

// ---- SCTP events ----

void PeerConnectionImpl::OnSctpConnected() {
  everConnected_ = true;
  lastReceiveAt_ = NowMs();
  SetState(State::Connected);
  OpenPendingChannels();
}

void PeerConnectionImpl::OnSctpDisconnected() { FailOrDisconnect("sctp association ended"); }

void PeerConnectionImpl::OnSctpStreamReset(uint16_t stream) {
  std::shared_ptr<DataChannelImpl> channel;
  {
    std::lock_guard lock(registryMutex_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
  }
  if (!channel->MarkOutgoingReset()) sctp_->ResetStream(stream);
  channel->SetState(DataChannelImpl::State::Closed);
  channel->TriggerClosed();
}

void PeerConnectionImpl::OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<std::byte> data) {
  if (ppid == kPpidDcep) {
    ProcessDcep(stream, data);
    return;
  }
  auto channel = FindChannel(stream);
  if (!channel) return;
  auto st = channel->GetState();
  if (st == DataChannelImpl::State::Closed) return;
  if (st == DataChannelImpl::State::Connecting) {
    // Data before the ACK implies it (RFC 8832, 6.6).
    channel->SetState(DataChannelImpl::State::Open);
    channel->TriggerOpen();
  }
  switch (ppid) {
    case kPpidString:
      channel->TriggerMessage(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
      break;
    case kPpidStringEmpty:
      channel->TriggerMessage(std::string());
      break;
    case kPpidBinary:
      channel->TriggerMessage(std::move(data));
      break;
    case kPpidBinaryEmpty:
      channel->TriggerMessage(binary());
      break;
    default:
      break;  // unknown payload: ignored
  }
}

void PeerConnectionImpl::OnSctpBufferedLow(const std::shared_ptr<OutboundStream>& out) {
  if (auto channel = FindChannel(out)) channel->TriggerBufferedLow();
}

void PeerConnectionImpl::OnSctpSendFailed(const std::shared_ptr<OutboundStream>& out) {
  if (auto channel = FindChannel(out)) channel->TriggerError("send failed");
}

void PeerConnectionImpl::OnSctpFlushed() { ResetClosingStreams(); }

// ---- channels: registry and open protocol ----

std::shared_ptr<DataChannelImpl> PeerConnectionImpl::FindChannel(uint16_t stream) {
  std::lock_guard lock(registryMutex_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<DataChannelImpl> PeerConnectionImpl::FindChannel(const std::shared_ptr<OutboundStream>& out) {
  std::lock_guard lock(registryMutex_);
  for (auto& [id, channel] : channels_)
    if (channel->Outbound() == out) return channel;
  return nullptr;
}

void PeerConnectionImpl::ProcessDcep(uint16_t stream, const std::vector<std::byte>& data) {
  auto message = ParseDcep(data.data(), data.size());
  if (!message) {
    RTC_LOG(Warning, "ignoring a malformed data channel control message");
    return;
  }
  if (message->type == DcepType::Ack) {
    auto channel = FindChannel(stream);
    if (channel && channel->GetState() == DataChannelImpl::State::Connecting) {
      channel->SetState(DataChannelImpl::State::Open);
      channel->TriggerOpen();
    }
    return;
  }
  const DcepOpen& open = message->open;
  // A channel nobody will read is refused at once rather than buffered, and
  // a peer gets a bounded number of them.
  if (!gate_.IsSet(onDataChannel_)) {
    RTC_LOG(Debug, "refusing a data channel: nobody takes channels from the peer");
    sctp_->ResetStream(stream);
    return;
  }
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), open.label, open.protocol, ReliabilityOf(open),
                                                   false, true);
  channel->SetStream(stream);
  channel->SetState(DataChannelImpl::State::Open);
  {
    std::lock_guard lock(registryMutex_);
    if (registryClosed_ || channels_.count(stream)) {
      RTC_LOG(Warning, "ignoring an open for a stream in use");
      return;
    }
    size_t fromPeer = std::count_if(channels_.begin(), channels_.end(), [](const auto& e) { return e.second->FromPeer(); });
    if (fromPeer >= kMaxPeerChannels) {
      if (!peerChannelCapLogged_)
        RTC_LOG(Warning, "refusing data channels beyond " + std::to_string(kMaxPeerChannels) + " from the peer");
      peerChannelCapLogged_ = true;
      channel = nullptr;
    } else {
      channels_[stream] = channel;
    }
  }
  if (!channel) {
    sctp_->ResetStream(stream);
    return;
  }
  try {
    sctp_->Send(stream, kPpidDcep, BuildDcepAck(), nullptr);
  } catch (const std::runtime_error&) {
    return;  // the association is going away
  }
  auto wrapper = std::make_shared<DataChannel>(channel);
  gate_.Call(onDataChannel_, wrapper);
  channel->TriggerOpen();
}

void PeerConnectionImpl::OpenPendingChannels() {
  std::vector<std::shared_ptr<DataChannelImpl>> toOpen;
  std::vector<std::shared_ptr<DataChannelImpl>> negotiated;
  std::vector<std::shared_ptr<DataChannelImpl>> failed;
  {
    std::lock_guard lock(signalingMutex_);
    if (closing_) return;
  }
  {
    std::lock_guard lock(registryMutex_);
    if (registryClosed_) return;
    int next = dtlsClient_ ? 0 : 1;  // RFC 8832: the DTLS client takes even ids
    for (auto& channel : unassigned_) {
      while (next < SctpTransport::kStreams && channels_.count(static_cast<uint16_t>(next))) next += 2;
      if (next >= SctpTransport::kStreams) {
        failed.push_back(channel);
        continue;
      }
      channel->SetStream(next);
      channels_[static_cast<uint16_t>(next)] = channel;
      toOpen.push_back(channel);
      next += 2;
    }
    unassigned_.clear();
    for (auto& [id, channel] : channels_)
      if (channel->Negotiated() && channel->GetState() == DataChannelImpl::State::Connecting)
        negotiated.push_back(channel);
  }
  for (auto& channel : toOpen) {
    auto open = DcepOpenFor(channel->Outbound()->reliability, channel->Label(), channel->Protocol());
    try {
      sctp_->Send(static_cast<uint16_t>(channel->Stream()), kPpidDcep, BuildDcepOpen(open), nullptr);
    } catch (const std::runtime_error&) {
      return;
    }
  }
  for (auto& channel : negotiated) {
    channel->SetState(DataChannelImpl::State::Open);
    channel->TriggerOpen();
  }
  for (auto& channel : failed) {
    channel->SetState(DataChannelImpl::State::Closed);
    channel->TriggerError("no free stream id");
    channel->TriggerClosed();
  }
}

bool PeerConnectionImpl::SendChannelMessage(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid,
                                            std::vector<std::byte> data) {
  return sctp_->Send(static_cast<uint16_t>(channel->Stream()), ppid, std::move(data), channel->Outbound()) ==
         SctpTransport::SendResult::Sent;
}

void PeerConnectionImpl::ResetClosingStreams() {
  // Closing channels wait until their queued messages are out.
  std::vector<std::shared_ptr<DataChannelImpl>> ready;
  {
    std::lock_guard lock(registryMutex_);
    for (auto& [id, channel] : channels_)
      if (channel->GetState() == DataChannelImpl::State::Closing && !channel->OutgoingReset() &&
          channel->Outbound()->buffered == 0)
        ready.push_back(channel);
  }
  for (auto& channel : ready)
    if (!channel->MarkOutgoingReset()) sctp_->ResetStream(static_cast<uint16_t>(channel->Stream()));
}

void PeerConnectionImpl::CloseChannel(std::shared_ptr<DataChannelImpl> channel) {
  loop_->Post([this, channel] {
    bool unassigned = false;
    int stream = channel->Stream();
    bool drop = false;
    {
      std::lock_guard lock(registryMutex_);
      auto it = std::find(unassigned_.begin(), unassigned_.end(), channel);
      if (it != unassigned_.end()) {
        unassigned_.erase(it);
        unassigned = true;
      }
      drop = unassigned || stream < 0 || !sctp_->Connected();
      if (drop && stream >= 0) channels_.erase(static_cast<uint16_t>(stream));
    }
    if (drop) {
      channel->SetState(DataChannelImpl::State::Closed);
      channel->TriggerClosed();
      return;
    }
    // Reset once the queued messages are out; the channel is reported closed
    // when the peer resets its side too.
    ResetClosingStreams();
  });
}

void PeerConnectionImpl::CloseAllChannels() {
  std::vector<std::shared_ptr<DataChannelImpl>> all;
  {
    std::lock_guard lock(registryMutex_);
    for (auto& [id, channel] : channels_) all.push_back(channel);
    channels_.clear();
    all.insert(all.end(), unassigned_.begin(), unassigned_.end());
    unassigned_.clear();
  }
  sctp_->ClearQueues();
  for (auto& channel : all) {
    channel->SetState(DataChannelImpl::State::Closed);
    channel->TriggerClosed();
  }
}

// ---- state ----

void PeerConnectionImpl::SetState(State next) {
  State current = state_.load();
  for (;;) {
    if (current == next || current == State::Closed) return;
    // Failed stays failed unless the connection is closed.
    if (current == State::Failed && next != State::Closed) return;
    if (state_.compare_exchange_weak(current, next)) break;
  }
  RTC_LOG(Info, "peer connection state " + std::to_string(static_cast<int>(next)));
  gate_.Call(onStateChange_, next);
}

void PeerConnectionImpl::SetGathering(GatheringState next) {
  if (gathering_.exchange(next) == next) return;
  gate_.Call(onGatheringStateChange_, next);
}

void PeerConnectionImpl::FailOrDisconnect(const std::string& why) {
  State current = state_.load();
  if (current == State::Closed || current == State::Failed || current == State::Disconnected) return;
  RTC_LOG(Info, "peer connection lost: " + why);
  SetState(everConnected_ ? State::Disconnected : State::Failed);
  CloseAllChannels();
}

void PeerConnectionImpl::Teardown() {
  CloseAllChannels();
  {
    std::lock_guard lock(registryMutex_);
    registryClosed_ = true;
  }
  SetState(State::Closed);
  sctp_->Stop();
  dtls_->Stop();  // its close alert still leaves through ICE
  loop_->StopTicks();
  ice_->Stop();
  loop_->Quit();
}

}  // namespace impl

// ---- public wrappers ----

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config)
    : impl_(std::make_shared<impl::PeerConnectionImpl>(std::move(config))) {
  impl_->Start();
}

PeerConnection::~PeerConnection() {
  // Nothing of this connection calls back into its owner once it is gone.
  impl_->ResetCallbacks();
  impl_->Close();
}

PeerConnection::State PeerConnection::state() const { return impl_->GetState(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return impl_->GetGatheringState(); }
std::optional<Description> PeerConnection::localDescription() const { return impl_->LocalDescription(); }
std::optional<Description> PeerConnection::remoteDescription() const { return impl_->RemoteDescription(); }
std::string PeerConnection::localFingerprint() const { return impl_->LocalFingerprint(); }
std::string PeerConnection::remoteFingerprint() const { return impl_->RemoteFingerprint(); }
void PeerConnection::setRemoteDescription(Description description) {
  impl_->SetRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) { impl_->AddRemoteCandidate(std::move(candidate)); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
  return std::make_shared<DataChannel>(impl_->CreateDataChannel(std::move(label), std::move(init)));
}

void PeerConnection::close() { impl_->Close(); }

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  impl_->SetOnLocalDescription(std::move(callback));
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  impl_->SetOnLocalCandidate(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(State)> callback) { impl_->SetOnStateChange(std::move(callback)); }
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  impl_->SetOnGatheringStateChange(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  impl_->SetOnDataChannel(std::move(callback));
}
void PeerConnection::resetCallbacks() { impl_->ResetCallbacks(); }

}  // namespace rtc

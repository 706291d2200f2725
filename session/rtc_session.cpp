/*
 * Runs one session over a WebRTC peer connection with three data channels, and moves it to the
 * encrypted relay when no direct path comes up. Start builds the connection, whose events arrive
 * on library threads; BeginRelay and then AcceptRelayKey put the relay in its place. The exchange
 * calls on connected and ended pick one reporter when events race, and relayMode silences late
 * state events of the old connection. ptrMutex guards the channel pointers, sdpMutex the
 * descriptions and answer state, and switchMutex the decision between direct path and relay.
 */
#include "session/rtc_session.h"

#include <exception>

#include "platform/log.h"
#include "rtc/peerconnection.hpp"
#include "common/fingerprint_code.h"
#include "session/ice_url.h"

RtcSession::RtcSession(RtcSessionCallbacks cb, RtcSessionOptions opts)
    : callbacks(std::move(cb)), options(std::move(opts)), relay(MakeRelayHandlers()) {
  // Without a nonce no commitment goes out and the code stays "------".
  if (MakeCodeNonce(codeNonce))
    codeCommit = CodeCommitText(codeNonce);
  else
    WriteLog("rtc: no random nonce for the verification code");
}

// These hold a bare this, not a weak reference: relay is a member, and the destructor's Close
// shuts it first, waiting for a received frame still being delivered.
RelayHandlers RtcSession::MakeRelayHandlers() {
  RelayHandlers h;
  h.onCtrl = [this](const std::string& text) {
    if (callbacks.onCtrlMessage) callbacks.onCtrlMessage(text);
  };
  h.onFile = [this](const std::variant<std::vector<std::byte>, std::string>& message) {
    if (callbacks.onFileMessage) callbacks.onFileMessage(message);
  };
  h.onBroken = [this] { OnRelayBroken(); };
  return h;
}

RtcSession::~RtcSession() { Close(); }

// Copies the shared pointers under the lock, so library calls run without it and the objects
// outlive a Close on another thread.
RtcSession::Channels RtcSession::Snapshot() const {
  std::lock_guard lock(ptrMutex);
  return channels;
}

// The session must already be owned by a shared_ptr; otherwise the weak reference is empty and the
// handlers do nothing. After a failure the connection may still sit in channels, until Close or
// BeginRelay takes it.
bool RtcSession::Start(const std::vector<IceServerSpec>& iceServers) {
  rtc::Configuration config;
  config.maxMessageSize = kMaxMessageSize;
  config.iceServers = BuildIceServers(iceServers);
  if (options.bindAddress) config.bindAddress = options.bindAddress;

  // Library threads reach the session only through a weak reference, so a
  // late event of a released session finds nothing.
  std::weak_ptr<RtcSession> weak = weak_from_this();
  try {
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    {
      // Published before the handlers are attached, so an event that calls back into the session
      // finds the connection.
      std::lock_guard lock(ptrMutex);
      channels.pc = pc;
    }
    pc->onLocalDescription([weak](rtc::Description description) {
      auto self = weak.lock();
      if (!self) return;
      std::string sdp = description.sdp();
      {
        // Saved before the callback and unlocked again by then, so the callback can call LocalSdp
        // without deadlock.
        std::lock_guard lock(self->sdpMutex);
        self->localSdp = sdp;
      }
      if (self->callbacks.onLocalDescription) self->callbacks.onLocalDescription(sdp);
    });
    pc->onLocalCandidate([weak](rtc::Candidate candidate) {
      auto self = weak.lock();
      if (self && self->callbacks.onLocalCandidate)
        self->callbacks.onLocalCandidate(candidate.candidate(), candidate.mid());
    });
    pc->onStateChange([weak](rtc::PeerConnection::State state) {
      if (auto self = weak.lock()) self->OnStateChange(static_cast<int>(state));
    });

    // Creating the first channel starts the library's automatic negotiation, so the description
    // and candidate handlers must be attached by now.
    auto screen = pc->createDataChannel("screen");
    auto ctrl = pc->createDataChannel("ctrl");
    auto file = pc->createDataChannel("file");
    {
      std::lock_guard lock(ptrMutex);
      channels.screen = screen;
      channels.ctrl = ctrl;
      channels.file = file;
    }
    auto onOpen = [weak] {
      if (auto self = weak.lock()) self->OnChannelOpen();
    };
    auto onClosed = [weak] {
      if (auto self = weak.lock()) self->OnChannelClosed();
    };
    // The file channel gets neither handler: screen and ctrl decide when the session counts as
    // connected or closed.
    screen->onOpen(onOpen);
    ctrl->onOpen(onOpen);
    screen->onClosed(onClosed);
    ctrl->onClosed(onClosed);
    ctrl->onMessage([weak](rtc::message_variant data) {
      // Binary or oversized control messages are dropped here, whereas the file channel passes on
      // both text and binary.
      auto* text = std::get_if<std::string>(&data);
      if (!text || text->size() > kMaxMessageSize) return;
      auto self = weak.lock();
      if (self && self->callbacks.onCtrlMessage) self->callbacks.onCtrlMessage(*text);
    });
    file->onMessage([weak](rtc::message_variant data) {
      auto self = weak.lock();
      if (self && self->callbacks.onFileMessage) self->callbacks.onFileMessage(data);
    });
    // Channels that opened before their handlers were attached.
    OnChannelOpen();
  } catch (const std::exception& e) {
    WriteLog(std::string("rtc: ") + e.what());
    return false;
  }
  return true;
}

// Runs for either channel and once from Start. If screen opens first, ctrl is still closed and
// nothing happens; when ctrl opens, connected flips and is reported, and a further call finds it
// set.
void RtcSession::OnChannelOpen() {
  auto c = Snapshot();
  if (!c.screen || !c.ctrl || !c.screen->isOpen() || !c.ctrl->isOpen()) return;
  {
    std::lock_guard lock(switchMutex);
    // Decided under the lock that BeginRelay also takes, so the session becomes connected or goes
    // to the relay, not both.
    if (relayMode.load() || connected.exchange(true)) return;
  }
  if (callbacks.onConnected) callbacks.onConnected();
}

void RtcSession::OnChannelClosed() {
  {
    std::lock_guard lock(switchMutex);
    // Both channels usually close together; the second finds ended set and stays quiet.
    if (relayMode.load() || ended.exchange(true)) return;
  }
  if (callbacks.onClosed) callbacks.onClosed("channel-closed");
}

void RtcSession::OnStateChange(int state) {
  WriteLog("pc state " + std::to_string(state));
  using S = rtc::PeerConnection::State;
  const auto s = static_cast<S>(state);
  // Chosen under the lock but run after it, because the callback may call BeginRelay, which takes
  // switchMutex itself.
  std::function<void()> report;
  {
    std::lock_guard lock(switchMutex);
    if (relayMode.load()) return;
    // Failing before the channels opened means that no direct path was found, so the relay is
    // asked for. Setting ended here also keeps a Closed event that follows from being reported as
    // the session's end.
    if (s == S::Failed && !connected.load()) {
      if (!ended.exchange(true)) report = callbacks.onNeedRelay;
    } else if (s == S::Failed || s == S::Disconnected || s == S::Closed) {
      if (!ended.exchange(true) && callbacks.onClosed)
        report = [this, s] { callbacks.onClosed(s == S::Failed ? "failed" : "closed"); };
    }
  }
  if (report) report();
}

// Gives up the direct path for good and returns the relay's commitment text, or an empty string if
// the session is connected or has switched before.
std::string RtcSession::BeginRelay(RelayTransport::Sender sender) {
  {
    std::lock_guard lock(switchMutex);
    if (connected.load() || relayMode.exchange(true)) return {};
  }
  // Emptied under the lock and closed outside it; from here on the send methods find null channels
  // and fail until the relay opens.
  Channels c;
  {
    std::lock_guard lock(ptrMutex);
    c = std::move(channels);
    channels = {};
  }
  // Library errors are ignored: the abandoned connection is gone either way.
  for (auto* ch : {&c.screen, &c.ctrl, &c.file}) {
    if (!*ch) continue;
    try {
      (*ch)->resetCallbacks();
      (*ch)->close();
    } catch (const std::exception&) {
    }
  }
  if (c.pc) {
    try {
      c.pc->resetCallbacks();
      c.pc->close();
    } catch (const std::exception&) {
    }
  }
  // The failure that asked for the relay left ended set; without clearing it AcceptRelayKey would
  // refuse the key and the relay's own end would go unreported.
  ended = false;
  connected = false;
  return relay.Begin(std::move(sender));
}

// True means the key was accepted, not that the relay is still open. Early frames are delivered
// inside Accept, so message callbacks can run before onConnected.
bool RtcSession::AcceptRelayKey(const std::string& keyText) {
  if (!relayMode.load() || relay.IsOpen() || ended.load()) return false;
  if (!relay.Accept(keyText)) return false;
  // A frame delivered early may already have broken the relay.
  if (!relay.IsOpen() || connected.exchange(true)) return true;
  WriteLog("relay: open, SAS " + relay.Sas());
  if (callbacks.onConnected) callbacks.onConnected();
  return true;
}

void RtcSession::OnRelayBinary(const std::byte* data, size_t size) { relay.OnBinary(data, size); }

// Close sets ended first, so a relay that breaks during shutdown reports nothing.
void RtcSession::OnRelayBroken() {
  if (!ended.exchange(true) && callbacks.onClosed) callbacks.onClosed("relay-broken");
}

bool RtcSession::SetRemoteAnswer(const std::string& sdp, const std::string& nonce) {
  auto c = Snapshot();
  if (!c.pc) return false;
  {
    // One answer per session: a later one must not change what the banner's
    // code is computed from while the connection keeps the first.
    std::lock_guard lock(sdpMutex);
    if (answerState != AnswerState::None) return false;
    // Marks the answer as taken while the library works without the lock; a second answer arriving
    // meanwhile is refused. A failure goes back to None, so another answer can be tried.
    answerState = AnswerState::Applying;
  }
  try {
    c.pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
  } catch (const std::exception& e) {
    WriteLog(std::string("setRemoteDescription: ") + e.what());
    std::lock_guard lock(sdpMutex);
    answerState = AnswerState::None;
    return false;
  }
  std::lock_guard lock(sdpMutex);
  // Set together with the state under one lock, so VerificationCode cannot see Applied with an old
  // nonce.
  remoteSdp = sdp;
  techNonce = nonce;
  answerState = AnswerState::Applied;
  return true;
}

void RtcSession::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
  auto c = Snapshot();
  if (!c.pc || candidate.empty()) return;
  try {
    c.pc->addRemoteCandidate(rtc::Candidate(candidate, mid));
  } catch (const std::exception& e) {
    WriteLog(std::string("addRemoteCandidate: ") + e.what());
  }
}

std::string RtcSession::LocalSdp() const {
  std::lock_guard lock(sdpMutex);
  return localSdp;
}

std::string RtcSession::RemoteSdp() const {
  std::lock_guard lock(sdpMutex);
  return remoteSdp;
}

// Withheld until the answer, which brings the technician's nonce, is applied. Revealed earlier, it
// would let the other side pick a nonce to suit, and the commitment would bind nothing.
std::string RtcSession::CodeNonceReveal() const {
  std::lock_guard lock(sdpMutex);
  return answerState == AnswerState::Applied && !codeCommit.empty() ? CodeNonceText(codeNonce) : std::string();
}

// Gives the placeholder until an answer is applied, and again once Close or BeginRelay has taken
// the connection away.
std::string RtcSession::VerificationCode() const {
  auto c = Snapshot();
  std::string nonce;
  {
    std::lock_guard lock(sdpMutex);
    if (answerState != AnswerState::Applied || codeCommit.empty() || !c.pc) return "------";
    nonce = techNonce;
  }
  return CommittedCode(DtlsFingerprints{c.pc->localFingerprint(), c.pc->remoteFingerprint()}, codeNonce, nonce);
}

namespace {

// The channel may be gone or closed by now; a library error is a failed send.
template <typename... Args>
bool SendOn(const std::shared_ptr<rtc::DataChannel>& ch, Args&&... args) {
  if (!ch || !ch->isOpen()) return false;
  try {
    ch->send(std::forward<Args>(args)...);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A missing channel counts as an empty queue; the send that follows is what reports the failure.
uint32_t BufferedOn(const std::shared_ptr<rtc::DataChannel>& ch) {
  if (!ch) return 0;
  try {
    return static_cast<uint32_t>(ch->bufferedAmount());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::shared_ptr<rtc::DataChannel> RtcSession::Channel(std::shared_ptr<rtc::DataChannel> Channels::*which) const {
  std::lock_guard lock(ptrMutex);
  return channels.*which;
}

namespace {

std::span<const std::byte> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace

bool RtcSession::SendCtrl(const std::string& text) {
  // With the relay begun but not yet open, this falls through to a null channel and returns false.
  if (relay.IsOpen()) return relay.Send(RelayChannel::Ctrl, Bytes(text));
  return SendOn(Channel(&Channels::ctrl), text);
}

bool RtcSession::SendScreen(const std::byte* data, size_t size) {
  if (relay.IsOpen()) return relay.Send(RelayChannel::Screen, {data, size});
  return SendOn(Channel(&Channels::screen), data, size);
}

void RtcSession::SendFileText(const std::string& text) {
  if (relay.IsOpen()) {
    relay.Send(RelayChannel::FileText, Bytes(text));
    return;
  }
  SendOn(Channel(&Channels::file), text);
}

bool RtcSession::SendFileBinary(const std::byte* data, size_t size) {
  if (relay.IsOpen()) return relay.Send(RelayChannel::FileBinary, {data, size});
  return SendOn(Channel(&Channels::file), data, size);
}

// Over the relay, what the technician has not yet credited stands in for
// the channel's queue, so the streamer and the file sender pace alike.
uint32_t RtcSession::ScreenBufferedAmount() const {
  // Counts sealed bytes of screen, control and file frames together, so both amounts are the same
  // over the relay. With 300000 sent and 262144 credited it gives 37856.
  if (relay.IsOpen()) return relay.Unacknowledged();
  return BufferedOn(Channel(&Channels::screen));
}

uint32_t RtcSession::FileBufferedAmount() const {
  if (relay.IsOpen()) return relay.Unacknowledged();
  return BufferedOn(Channel(&Channels::file));
}

// Can be called again: the second time there are no channels left to close. Over the relay it must
// not be called from a message callback, as relay.Close waits for the lock held during delivery.
void RtcSession::Close() {
  ended = true;
  connected = false;
  relay.Close();
  Channels c;
  {
    std::lock_guard lock(ptrMutex);
    c = std::move(channels);
    channels = {};
  }
  // Callbacks are removed before closing, so our own shutdown does not come back as a closed
  // channel.
  try {
    for (auto* ch : {&c.screen, &c.ctrl, &c.file}) {
      if (!*ch) continue;
      (*ch)->resetCallbacks();
      (*ch)->close();
    }
    if (c.pc) {
      c.pc->resetCallbacks();
      c.pc->close();
    }
  } catch (const std::exception& e) {
    WriteLog(std::string("rtc close: ") + e.what());
  }
}

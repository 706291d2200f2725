#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fingerprint_code.h"
#include "session/ice_server_spec.h"
#include "session/relay_transport.h"

namespace rtc {
class PeerConnection;
class DataChannel;
}  // namespace rtc

// What a session reports. Every member may be empty. All run on library
// threads; the owner marshals them to its own thread.
struct RtcSessionCallbacks {
  std::function<void(const std::string& sdp)> onLocalDescription;
  std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
  std::function<void()> onConnected;
  // "failed", "closed", "channel-closed" or "relay-broken"; at most once.
  std::function<void(const std::string& reason)> onClosed;
  std::function<void(const std::string& text)> onCtrlMessage;
  std::function<void(const std::variant<std::vector<std::byte>, std::string>& message)> onFileMessage;
  // ICE failed before the session was ever usable.
  std::function<void()> onNeedRelay;
};

struct RtcSessionOptions {
  // Gather host candidates on this address only (tests bind 127.0.0.1).
  std::optional<std::string> bindAddress;
};

// The agent's side of one peer session: a peer connection with the data
// channels "screen", "ctrl" and "file", always as the offerer. Shared
// through a shared_ptr; callable from any thread.
class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  static constexpr size_t kMaxMessageSize = 262144;

  explicit RtcSession(RtcSessionCallbacks callbacks, RtcSessionOptions options = {});
  ~RtcSession();
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // Creates the peer connection and the channels; the offer and candidates
  // follow through the callbacks. Call once, on a shared_ptr-owned session.
  // False when the library refused (logged).
  bool Start(const std::vector<IceServerSpec>& iceServers);

  // Applies the first answer the library accepts, with the technician's
  // code nonce text that came with it; true when this one was applied.
  // RemoteSdp() is the applied answer, never a refused one.
  bool SetRemoteAnswer(const std::string& sdp, const std::string& techNonce = {});
  // The caller substitutes "0" for an empty mid.
  void AddRemoteCandidate(const std::string& candidate, const std::string& mid);

  std::string LocalSdp() const;
  std::string RemoteSdp() const;
  // The commitment to this session's code nonce, sent with the offer, and
  // the nonce itself, revealed once the answer is applied ("" before).
  std::string CodeCommitment() const { return codeCommit; }
  std::string CodeNonceReveal() const;
  // The verification code from the fingerprint of our certificate, the one
  // the technician's certificate is checked against and both nonces;
  // "------" before an answer is applied.
  std::string VerificationCode() const;

  bool SendCtrl(const std::string& text);
  bool SendScreen(const std::byte* data, size_t size);
  void SendFileText(const std::string& text);
  bool SendFileBinary(const std::byte* data, size_t size);
  uint32_t ScreenBufferedAmount() const;
  uint32_t FileBufferedAmount() const;

  bool IsConnected() const { return connected.load(); }
  bool IsRelay() const { return relayMode.load(); }
  bool IsRelayOpen() const { return relay.IsOpen(); }
  // The relay's verification code once its keys are agreed, else "".
  std::string RelaySas() const { return relay.Sas(); }

  // Gives up the peer connection for the relay on the signaling socket:
  // nothing of the old connection is reported any more. Returns the
  // commitment to the own relay key; "" when the session is already
  // connected or relayed, or the key pair could not be made.
  std::string BeginRelay(RelayTransport::Sender sender);
  // The own relay key, to reveal once the technician's key has arrived.
  std::string RelayKeyText() const { return relay.KeyText(); }
  // The technician's key: agrees the keys, delivers the frames that came
  // first, then reports onConnected. False for a bad key.
  bool AcceptRelayKey(const std::string& keyText);
  // One binary message of the signaling socket, on its receive thread. The
  // caller holds a reference to the session for the duration of the call.
  void OnRelayBinary(const std::byte* data, size_t size);

  // Tears everything down; no callback runs during or after it. Idempotent.
  void Close();

  // Test seam: start the relay's flow-control counters anywhere.
  void SetRelayCountersForTesting(uint32_t sent, uint32_t received) {
    relay.SetFlowCountersForTesting(sent, received);
  }

 private:
  struct Channels {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> screen, ctrl, file;
  };
  Channels Snapshot() const;
  std::shared_ptr<rtc::DataChannel> Channel(std::shared_ptr<rtc::DataChannel> Channels::*which) const;
  void OnChannelOpen();
  void OnChannelClosed();
  void OnStateChange(int state);
  void OnRelayBroken();
  RelayHandlers MakeRelayHandlers();

  const RtcSessionCallbacks callbacks;
  const RtcSessionOptions options;

  mutable std::mutex ptrMutex;  // guards the pointers in `channels`
  Channels channels;

  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> relayMode{false};
  // Makes "switch to the relay" and "the direct path became usable or
  // failed" one decision each: whichever comes first wins.
  std::mutex switchMutex;

  RelayTransport relay;

  mutable std::mutex sdpMutex;
  std::string localSdp;
  std::string remoteSdp;
  enum class AnswerState { None, Applying, Applied };
  AnswerState answerState = AnswerState::None;
  std::string techNonce;  // under sdpMutex, with the applied answer

  CodeNonce codeNonce{};
  std::string codeCommit;  // empty when no nonce could be drawn
};

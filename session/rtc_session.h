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

#include "session/ice_server_spec.h"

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

  // Applies the first answer the library accepts; true when this one was
  // applied. RemoteSdp() is the applied answer, never a refused one.
  bool SetRemoteAnswer(const std::string& sdp);
  // The caller substitutes "0" for an empty mid.
  void AddRemoteCandidate(const std::string& candidate, const std::string& mid);

  std::string LocalSdp() const;
  std::string RemoteSdp() const;
  // The verification code from the fingerprint of our certificate and the
  // one the technician's certificate is checked against; "------" before
  // an answer is applied.
  std::string VerificationCode() const;

  bool SendCtrl(const std::string& text);
  bool SendScreen(const std::byte* data, size_t size);
  void SendFileText(const std::string& text);
  bool SendFileBinary(const std::byte* data, size_t size);
  uint32_t ScreenBufferedAmount() const;
  uint32_t FileBufferedAmount() const;

  bool IsConnected() const { return connected.load(); }
  bool IsRelay() const { return relayMode.load(); }

  // Tears everything down; no callback runs during or after it. Idempotent.
  void Close();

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

  const RtcSessionCallbacks callbacks;
  const RtcSessionOptions options;

  mutable std::mutex ptrMutex;  // guards the pointers in `channels`
  Channels channels;

  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> relayOpen{false};
  std::atomic<bool> relayMode{false};

  mutable std::mutex sdpMutex;
  std::string localSdp;
  std::string remoteSdp;
  enum class AnswerState { None, Applying, Applied };
  AnswerState answerState = AnswerState::None;
};

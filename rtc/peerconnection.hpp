#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"

namespace rtc {

namespace impl {
class PeerConnectionImpl;
}

// One WebRTC peer connection carrying data channels (ICE through libnice,
// DTLS 1.2, SCTP through usrsctp). Negotiation is automatic: the first
// createDataChannel() produces the local offer; setRemoteDescription() of an
// offer produces the answer. Callbacks run on library threads.
class PeerConnection {
 public:
  enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
  enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

  PeerConnection();
  explicit PeerConnection(Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  State state() const;
  GatheringState gatheringState() const;
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  // SHA-256 fingerprint of our DTLS certificate, "AB:CD:...".
  std::string localFingerprint() const;
  // The one fingerprint of the applied remote description, which the peer's
  // DTLS certificate must match (a mismatch fails the connection); empty
  // before a remote description is set.
  std::string remoteFingerprint() const;

  // Throws std::invalid_argument for a malformed description and
  // std::logic_error when it does not fit the signaling state.
  void setRemoteDescription(Description description);
  // Throws std::invalid_argument for a malformed candidate.
  void addRemoteCandidate(Candidate candidate);

  std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

  void close();

  void onLocalDescription(std::function<void(Description description)> callback);
  void onLocalCandidate(std::function<void(Candidate candidate)> callback);
  void onStateChange(std::function<void(State state)> callback);
  void onGatheringStateChange(std::function<void(GatheringState state)> callback);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel> channel)> callback);
  // After it returns no callback of this connection starts any more.
  void resetCallbacks();

 private:
  std::shared_ptr<impl::PeerConnectionImpl> impl_;
};

}  // namespace rtc

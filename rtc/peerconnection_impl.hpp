#pragma once
// The peer connection behind rtc::PeerConnection: offer/answer, the channel
// registry with the data channel open protocol, the connection state, and
// the wiring of its three transports (ICE, DTLS, SCTP) on its event loop.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/callback.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel_impl.hpp"
#include "rtc/description.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/sctp_transport.hpp"
#include "rtc/sdp.hpp"

namespace rtc::impl {

class DtlsTransport;
class EventLoop;

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl>,
                           public DataChannelImpl::Owner,
                           private IceTransport::Listener,
                           private SctpTransport::Listener {
 public:
  using State = PeerConnection::State;
  using GatheringState = PeerConnection::GatheringState;

  explicit PeerConnectionImpl(Configuration config);
  ~PeerConnectionImpl() override;
  // Throws when a transport cannot be set up.
  void Start();

  // Public API.
  State GetState() const { return state_.load(); }
  GatheringState GetGatheringState() const { return gathering_.load(); }
  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;
  std::string LocalFingerprint() const;
  std::string RemoteFingerprint() const;
  void SetRemoteDescription(Description description);
  void AddRemoteCandidate(Candidate candidate);
  std::shared_ptr<DataChannelImpl> CreateDataChannel(std::string label, DataChannelInit init);
  void Close();

  void SetOnLocalDescription(std::function<void(Description)> cb) { gate_.Set(onLocalDescription_, std::move(cb)); }
  void SetOnLocalCandidate(std::function<void(Candidate)> cb) { gate_.Set(onLocalCandidate_, std::move(cb)); }
  void SetOnStateChange(std::function<void(State)> cb) { gate_.Set(onStateChange_, std::move(cb)); }
  void SetOnGatheringStateChange(std::function<void(GatheringState)> cb) {
    gate_.Set(onGatheringStateChange_, std::move(cb));
  }
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  void ResetCallbacks();

  // DataChannelImpl::Owner.
  bool SendChannelMessage(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid,
                          std::vector<std::byte> data) override;
  void CloseChannel(std::shared_ptr<DataChannelImpl> channel) override;
  size_t RemoteMaxMessageSize() const override;
  void PostToLoop(std::function<void()> task) override;
  bool ReserveHeld(size_t bytes) override;
  void ReleaseHeld(size_t bytes) override;

  // Channels the peer may have open at once (the agent's sessions need three).
  static constexpr size_t kMaxPeerChannels = 16;
  static constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;

 private:
  // IceTransport::Listener.
  void OnIceCandidate(std::string line) override;
  void OnIceGatheringDone() override;
  void OnIceConnected() override;
  void OnIceFailed() override;
  void OnIceReceive(const char* data, size_t size) override;
  // SctpTransport::Listener.
  void OnSctpConnected() override;
  void OnSctpDisconnected() override;
  void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<std::byte> data) override;
  void OnSctpStreamReset(uint16_t stream) override;
  void OnSctpBufferedLow(const std::shared_ptr<OutboundStream>& out) override;
  void OnSctpSendFailed(const std::shared_ptr<OutboundStream>& out) override;
  void OnSctpFlushed() override;

  void ThreadMain(std::shared_ptr<PeerConnectionImpl> self);
  void Tick();
  void CreateOffer();
  void ApplyRemote(ParsedSdp remote, Description::Type type);
  LocalSdpParams LocalParams(bool offer) const;
  void StartDtls();
  void OnHandshake();
  void ProcessDcep(uint16_t stream, const std::vector<std::byte>& data);
  void OpenPendingChannels();
  void ResetClosingStreams();
  void CloseAllChannels();
  std::shared_ptr<DataChannelImpl> FindChannel(uint16_t stream);
  std::shared_ptr<DataChannelImpl> FindChannel(const std::shared_ptr<OutboundStream>& out);
  void SetState(State state);
  void SetGathering(GatheringState state);
  void FailOrDisconnect(const std::string& why);
  void Teardown();

  const Configuration config_;
  const size_t localMaxMessageSize_;
  std::atomic<State> state_{State::New};
  std::atomic<GatheringState> gathering_{GatheringState::New};
  std::atomic<size_t> remoteMaxMessageSize_{0};
  std::atomic<size_t> heldBytes_{0};
  bool peerChannelCapLogged_ = false;  // loop thread

  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;

  // Lock order (see also the transports): the signaling lock and the
  // registry lock are never held together, nor while a transport, a
  // channel or a callback is called.
  mutable std::mutex signalingMutex_;
  std::optional<Description> localDescription_;
  std::optional<Description> remoteDescription_;
  bool offerScheduled_ = false;
  bool closing_ = false;

  mutable std::mutex registryMutex_;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
  std::vector<std::shared_ptr<DataChannelImpl>> unassigned_;  // waiting for the DTLS role
  bool registryClosed_ = false;

  // Loop-thread state.
  ParsedSdp remote_;
  std::string mid_ = "0";
  bool remoteApplied_ = false;
  bool dtlsClient_ = false;
  bool everConnected_ = false;
  uint64_t remoteAppliedAt_ = 0;
  std::atomic<uint64_t> lastReceiveAt_{0};

  CallbackGate gate_;
  CallbackSlot<void(Description)> onLocalDescription_;
  CallbackSlot<void(Candidate)> onLocalCandidate_;
  CallbackSlot<void(State)> onStateChange_;
  CallbackSlot<void(GatheringState)> onGatheringStateChange_;
  CallbackSlot<void(std::shared_ptr<DataChannel>)> onDataChannel_;
};

}  // namespace rtc::impl

#pragma once
// ICE through libnice: one agent with one stream and one component per peer
// connection, on the connection's event loop. Carries DTLS datagrams.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/configuration.hpp"
#include "rtc/sdp.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;

namespace rtc::impl {

class EventLoop;

class IceTransport {
 public:
  // What the layer above hears, always on the loop thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnIceCandidate(std::string line) = 0;  // a=candidate form
    virtual void OnIceGatheringDone() = 0;
    virtual void OnIceConnected() = 0;
    virtual void OnIceFailed() = 0;
    virtual void OnIceReceive(const char* data, size_t size) = 0;
  };

  // Throws std::runtime_error (or std::invalid_argument for a bad bind
  // address) when the agent cannot be set up.
  IceTransport(std::shared_ptr<EventLoop> loop, const Configuration& config, Listener& listener);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  const std::string& LocalUfrag() const { return localUfrag_; }
  const std::string& LocalPwd() const { return localPwd_; }

  // Loop thread only, from here on.
  void SetControlling(bool controlling);
  // Applies the candidates that came before the credentials.
  bool SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  void AddRemoteCandidate(const ParsedCandidate& candidate);
  // Resolves STUN and TURN names in parallel, bounded in time, then gathers.
  void Gather();
  void Stop();

  // Any thread; libnice's send is thread-safe.
  int Send(const char* data, size_t size);

  static constexpr size_t kMaxRemoteCandidates = 64;
  static constexpr size_t kMaxIceServers = 8;
  static constexpr unsigned kResolveTimeoutMs = 2000;

 private:
  struct Resolution;
  static void OnNiceRecv(NiceAgent*, unsigned, unsigned, unsigned length, char* data, void* user);
  static void OnNiceCandidate(NiceAgent*, NiceCandidate* candidate, void* user);
  static void OnNiceGatheringDone(NiceAgent*, unsigned, void* user);
  static void OnNiceComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* user);
  void ApplyCandidate(const ParsedCandidate& candidate);
  void StartGathering(const std::shared_ptr<Resolution>& resolution);

  std::shared_ptr<EventLoop> loop_;
  const Configuration& config_;
  Listener& listener_;
  unsigned streamId_ = 0;
  std::string localUfrag_, localPwd_;

  // Loop-thread state.
  bool remoteKnown_ = false;
  bool gatherStarted_ = false;
  bool stopped_ = false;
  size_t remoteCandidates_ = 0;
  bool candidateCapLogged_ = false;
  std::vector<ParsedCandidate> earlyCandidates_;

  // Lock order: innermost (taken under the DTLS lock by Send).
  mutable std::mutex agentMutex_;
  NiceAgent* agent_ = nullptr;
};

}  // namespace rtc::impl

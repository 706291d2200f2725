/*
 * Wraps a libnice agent whose events are turned into Listener calls. The constructor prepares one
 * stream and reads the local credentials, so a description can be built before gathering. Gather()
 * resolves server names on detached threads, and StartGathering() then hands the results to
 * libnice on the loop thread. Remote candidates wait in earlyCandidates_ until
 * SetRemoteCredentials() succeeds. The libnice callbacks hold a raw pointer to the transport, so
 * Stop() must run on the loop before the transport and the loop go away.
 */
#include "rtc/ice_transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include <nice/agent.h>

#include "rtc/event_loop.hpp"
#include "rtc/log.hpp"

namespace rtc::impl {
namespace {

// inet_pton returns 1 only for a well-formed numeric address, so a host name yields false for both
// families. The buffer has IPv6 size (16 bytes) and therefore also holds the 4 bytes of IPv4.
bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Blocking; runs on a resolver thread of its own.
std::string ResolveAddress(const std::string& host, uint16_t port) {
  // AF_UNSPEC admits both IPv4 and IPv6 results. Fixing the socket type avoids getting the same
  // address once per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // An empty string is the failure value throughout; StartGathering() reads it as "not resolved".
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return {};
  char text[INET6_ADDRSTRLEN] = {};
  bool ok = false;
  // The first address that converts wins, in the order the system resolver prefers.
  for (addrinfo* ai = result; ai && !ok; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET)
      ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      ok = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
  }
  freeaddrinfo(result);
  return ok ? text : std::string();
}

}  // namespace

// The servers of one gathering and their addresses; shared with the
// resolver threads, which may outlive the connection.
struct IceTransport::Resolution {
  // Guards addresses and pending. The server list is complete before the first resolver starts and
  // is not changed afterwards, so resolvers read it without the lock.
  std::mutex mutex;
  std::vector<IceServer> servers;
  std::vector<std::string> addresses;  // empty: not (yet) resolved
  // Names still without an answer; address literals are not counted.
  size_t pending = 0;
};

void IceTransport::OnNiceRecv(NiceAgent*, unsigned, unsigned, unsigned length, char* data, void* user) {
  auto* self = static_cast<IceTransport*>(user);
  // Empty datagrams stop here because the listener looks at data[0] without checking the size.
  if (length) self->listener_.OnIceReceive(data, length);
}

void IceTransport::OnNiceCandidate(NiceAgent*, NiceCandidate* candidate, void* user) {
  auto* self = static_cast<IceTransport*>(user);
  // The stopped_ test must come before any use of agent_, which is null after Stop().
  if (!candidate || candidate->stream_id != self->streamId_ || self->stopped_) return;
  // Under the relay policy host and reflexive addresses must not reach the peer, so they are
  // filtered here as well as by force-relay.
  if (self->config_.iceTransportPolicy == TransportPolicy::Relay && candidate->type != NICE_CANDIDATE_TYPE_RELAYED)
    return;
  // The returned string belongs to the caller and comes from GLib, hence the copy followed by
  // g_free().
  gchar* text = nice_agent_generate_local_candidate_sdp(self->agent_, candidate);
  if (!text) return;
  std::string line = text;
  g_free(text);
  self->listener_.OnIceCandidate(std::move(line));
}

void IceTransport::OnNiceGatheringDone(NiceAgent*, unsigned, void* user) {
  static_cast<IceTransport*>(user)->listener_.OnIceGatheringDone();
}

// CONNECTED and READY both report a connection, so a listener can hear OnIceConnected() more than
// once and has to tolerate the repeat.
void IceTransport::OnNiceComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* user) {
  auto* self = static_cast<IceTransport*>(user);
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      self->listener_.OnIceConnected();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self->listener_.OnIceFailed();
      break;
    default:
      break;
  }
}

IceTransport::IceTransport(std::shared_ptr<EventLoop> loop, const Configuration& config, Listener& listener)
    : loop_(std::move(loop)), config_(config), listener_(listener) {
  // Once connected, the component is never failed by libnice: its consent
  // check and keepalive checks give up after one unanswered transaction
  // (about 10 s), and a passing outage ended sessions. The connection
  // decides a lasting loss from its own silence timer instead (25 s, inside
  // the 30 s consent window of RFC 7675); keepalives are indications.
  agent_ = nice_agent_new_full(loop_->Context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent_) throw std::runtime_error("ice agent creation failed");
  // With ICE-TCP off the agent deals in UDP candidates alone, which matches the transport filter
  // in ApplyCandidate().
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "keepalive-conncheck", FALSE, nullptr);
  g_object_set(agent_, "stun-pacing-timer", 5u, nullptr);
  if (config_.iceTransportPolicy == TransportPolicy::Relay) g_object_set(agent_, "force-relay", TRUE, nullptr);
  // libnice numbers streams from 1; 0 means failure.
  streamId_ = nice_agent_add_stream(agent_, 1);
  if (!streamId_) throw std::runtime_error("ice stream creation failed");
  nice_agent_set_stream_name(agent_, streamId_, "application");
  // A range of 0 to 65535 is no restriction, so the call is skipped. With 5000 to 5100, for
  // example, it limits the local ports.
  if (config_.portRangeBegin > 0 || config_.portRangeEnd < 65535)
    nice_agent_set_port_range(agent_, streamId_, 1, config_.portRangeBegin, config_.portRangeEnd);
  // An added local address replaces libnice's own search of the interfaces. An empty setting
  // counts as none.
  if (config_.bindAddress && !config_.bindAddress->empty()) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, config_.bindAddress->c_str()))
      throw std::invalid_argument("bad bind address: " + *config_.bindAddress);
    nice_agent_add_local_address(agent_, &address);
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, streamId_, &ufrag, &pwd))
    throw std::runtime_error("ice credentials unavailable");
  localUfrag_ = ufrag;
  localPwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  // Connected before Gather() can run, so no candidate or completion signal is missed.
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnNiceCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnNiceGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnNiceComponentState), this);
  // Attaching to the loop's context is what makes received packets arrive on the loop thread.
  nice_agent_attach_recv(agent_, streamId_, 1, loop_->Context(), OnNiceRecv, this);
}

IceTransport::~IceTransport() {
  // Normally released by Stop(); this covers a set-up that failed half-way.
  if (agent_) g_object_unref(agent_);
}

// The offering side passes true and the answering side false, in both cases before Gather().
void IceTransport::SetControlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

bool IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (stopped_) return false;
  if (!nice_agent_set_remote_credentials(agent_, streamId_, ufrag.c_str(), pwd.c_str())) return false;
  remoteKnown_ = true;
  // The list is moved out and then cleared, since a moved-from vector has no guaranteed content.
  // Calling ApplyCandidate() directly keeps the count right: three early candidates were already
  // counted when they arrived and still use three of the 64 places.
  auto early = std::move(earlyCandidates_);
  earlyCandidates_.clear();
  for (const auto& c : early) ApplyCandidate(c);
  return true;
}

void IceTransport::AddRemoteCandidate(const ParsedCandidate& c) {
  if (stopped_) return;
  // A peer gets a bounded number of candidates per session; the rest would
  // only cost checks and memory.
  if (remoteCandidates_ >= kMaxRemoteCandidates) {
    // Logged once per transport: the 64th candidate is accepted, the 65th logs the warning, and
    // later ones are dropped silently.
    if (!candidateCapLogged_)
      RTC_LOG(Warning, "ice: ignoring remote candidates beyond " + std::to_string(kMaxRemoteCandidates));
    candidateCapLogged_ = true;
    return;
  }
  // Counted before ApplyCandidate() filters, so candidates it drops use up the allowance too.
  ++remoteCandidates_;
  if (!remoteKnown_) {
    earlyCandidates_.push_back(c);
    return;
  }
  ApplyCandidate(c);
}

void IceTransport::ApplyCandidate(const ParsedCandidate& c) {
  // The stream has a single component and runs over UDP; a candidate for component 2, for
  // instance, has nothing to pair with.
  if (c.transport != "udp" || c.component != 1) return;
  NiceAddress address;
  nice_address_init(&address);
  // Names (mDNS ".local" among them) are not resolved: peer-reflexive
  // candidates still let the checks succeed.
  if (!nice_address_set_from_string(&address, c.address.c_str())) {
    RTC_LOG(Debug, "ignoring candidate with address " + Printable(c.address));
    return;
  }
  nice_address_set_port(&address, c.port);
  // A type that matches none of the names below is treated as a host candidate.
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (c.type == "srflx") type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  else if (c.type == "prflx") type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  else if (c.type == "relay") type = NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidate* candidate = nice_candidate_new(type);
  candidate->stream_id = streamId_;
  candidate->component_id = 1;
  candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  candidate->priority = c.priority;
  candidate->addr = address;
  // The foundation is a fixed array in the libnice struct; a longer text is cut and still
  // terminated.
  g_strlcpy(candidate->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  // The related address is optional detail: if it does not parse, the candidate is still used
  // without it, and a missing port becomes 0.
  if (c.relatedAddress) {
    NiceAddress base;
    nice_address_init(&base);
    if (nice_address_set_from_string(&base, c.relatedAddress->c_str())) {
      nice_address_set_port(&base, c.relatedPort.value_or(0));
      candidate->base_addr = base;
    }
  }
  // libnice copies what it needs from the list. g_slist_free() releases just the list cell, so the
  // candidate needs its own free.
  GSList* list = g_slist_append(nullptr, candidate);
  nice_agent_set_remote_candidates(agent_, streamId_, 1, list);
  g_slist_free(list);
  nice_candidate_free(candidate);
}

void IceTransport::Gather() {
  auto resolution = std::make_shared<Resolution>();
  for (const auto& server : config_.iceServers) {
    // Counts accepted servers, so skipped TURN entries do not use up the limit of eight.
    if (resolution->servers.size() >= kMaxIceServers) {
      RTC_LOG(Warning, "ice: using the first " + std::to_string(kMaxIceServers) + " servers only");
      break;
    }
    if (server.type == IceServer::Type::Turn && server.relayType != IceServer::RelayType::TurnUdp) {
      RTC_LOG(Warning, "only turn over udp is supported; skipping " + Printable(server.hostname));
      continue;
    }
    resolution->servers.push_back(server);
  }
  // Sized in advance so that index i means the same server in both vectors and each resolver
  // writes its own slot.
  resolution->addresses.resize(resolution->servers.size());
  std::vector<size_t> names;
  for (size_t i = 0; i < resolution->servers.size(); ++i) {
    if (IsAddressLiteral(resolution->servers[i].hostname)) resolution->addresses[i] = resolution->servers[i].hostname;
    else names.push_back(i);
  }
  // Gathering then starts inside this call, and a failure is reported to the listener before
  // Gather() returns. Callers must have set their gathering state first.
  if (names.empty()) {
    StartGathering(resolution);
    return;
  }
  // A dead DNS costs seconds per name: resolve them side by side and gather
  // with what is known when the last answer or the deadline comes.
  resolution->pending = names.size();
  // Weak, so that a slow lookup does not keep the loop alive after the connection has ended.
  std::weak_ptr<EventLoop> weakLoop = loop_;
  for (size_t i : names) {
    // The thread itself touches resolution and weakLoop; `this` is used solely inside the posted
    // task, on the loop thread.
    std::thread([this, resolution, weakLoop, i] {
      std::string address = ResolveAddress(resolution->servers[i].hostname, resolution->servers[i].port);
      bool last = false;
      {
        std::lock_guard lock(resolution->mutex);
        resolution->addresses[i] = std::move(address);
        // Decrement and test share one lock, so exactly one resolver sees zero. With three names,
        // pending goes 3, 2, 1, 0 and the third answer posts the start.
        last = --resolution->pending == 0;
      }
      if (!last) return;
      if (auto loop = weakLoop.lock()) loop->Post([this, resolution] { StartGathering(resolution); });
    }).detach();
  }
  // The deadline task is posted even if every name resolves in time; StartGathering() ignores
  // whichever call comes second.
  loop_->PostAfter(kResolveTimeoutMs, [this, resolution] { StartGathering(resolution); });
}

void IceTransport::StartGathering(const std::shared_ptr<Resolution>& resolution) {
  // Reached from the last answer and from the deadline, and possibly after Stop(); the first call
  // on a live transport wins.
  if (gatherStarted_ || stopped_) return;
  gatherStarted_ = true;
  std::vector<IceServer> servers;
  std::vector<std::string> addresses;
  {
    // Copied under the lock because after the deadline resolvers may still be writing. Their late
    // answers are not used.
    std::lock_guard lock(resolution->mutex);
    servers = resolution->servers;
    addresses = resolution->addresses;
  }
  bool haveStun = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    const bool stun = server.type == IceServer::Type::Stun;
    // Either the lookup failed or the deadline came first. The server is skipped and gathering
    // continues with the rest.
    if (addresses[i].empty()) {
      RTC_LOG(Warning, std::string("cannot resolve ") + (stun ? "stun" : "turn") + " server " +
                           Printable(server.hostname));
      continue;
    }
    if (stun) {
      // The flag is set by the first resolved server, not the first listed: if the first of three
      // has no address, the second is used and the third skipped.
      if (haveStun) continue;  // libnice takes one STUN server
      g_object_set(agent_, "stun-server", addresses[i].c_str(), "stun-server-port", static_cast<guint>(server.port),
                   nullptr);
      haveStun = true;
    } else {
      // Relay servers add up in libnice, so every resolved TURN server is used.
      nice_agent_set_relay_info(agent_, streamId_, 1, addresses[i].c_str(), server.port, server.username.c_str(),
                                server.password.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    }
  }
  // A failed start produces no completion signal, so completion is reported by hand; otherwise the
  // listener would stay in its gathering state.
  if (!nice_agent_gather_candidates(agent_, streamId_)) {
    RTC_LOG(Error, "ice gathering failed to start");
    listener_.OnIceGatheringDone();
  }
}

int IceTransport::Send(const char* data, size_t size) {
  // Held across the send so that Stop() on the loop thread cannot release the agent while another
  // thread is using it.
  std::lock_guard lock(agentMutex_);
  if (!agent_ || stopped_) return -1;
  return nice_agent_send(agent_, streamId_, 1, static_cast<guint>(size), data);
}

// Takes the agent away under the lock, after which Send() returns -1, and dismantles it without
// the lock. The receive callback is detached first so that no packet reaches the listener during
// removal. A second call does nothing.
void IceTransport::Stop() {
  NiceAgent* agent = nullptr;
  {
    std::lock_guard lock(agentMutex_);
    if (stopped_) return;
    stopped_ = true;
    agent = agent_;
    agent_ = nullptr;
  }
  if (!agent) return;
  nice_agent_attach_recv(agent, streamId_, 1, loop_->Context(), nullptr, nullptr);
  nice_agent_remove_stream(agent, streamId_);
  g_object_unref(agent);
}

}  // namespace rtc::impl

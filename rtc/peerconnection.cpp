// Peer connection: ICE (libnice) carrying DTLS 1.2 (OpenSSL) carrying SCTP
// (usrsctp) carrying data channels. Each connection runs a GLib main loop on
// a thread of its own; ICE, DTLS handshakes, SCTP input and all application
// callbacks happen there. Sends come from any thread.
#include "rtc/peerconnection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include <nice/agent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include "rtc/dcep.hpp"
#include "rtc/impl.hpp"

namespace rtc {
namespace impl {
namespace {

constexpr size_t kDefaultMaxMessageSize = 262144;
// The send buffer holds several messages; the largest message we send fits
// into the free space that wakes the send queue.
constexpr size_t kSctpSendBuffer = 4 * 1024 * 1024;
constexpr size_t kSctpSendWakeThreshold = 1024 * 1024;
constexpr size_t kSctpReceiveBuffer = 4 * 1024 * 1024;
constexpr uint16_t kSctpStreams = 1024;
constexpr int kDtlsMtu = 1200;
constexpr uint64_t kConnectTimeoutMs = 30000;
constexpr uint64_t kSilenceTimeoutMs = 20000;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!X509_digest(cert, EVP_sha256(), digest, &length)) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// One self-signed ECDSA P-256 certificate per connection.
bool MakeCertificate(EVP_PKEY** keyOut, X509** certOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  X509* cert = X509_new();
  bool ok = cert && X509_set_version(cert, 2);
  if (ok) {
    std::random_device rd;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(rd() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  *keyOut = key;
  *certOut = cert;
  return true;
}

// Every write of the DTLS layer leaves as one datagram.
int IceBioWrite(BIO* bio, const char* data, int size) {
  auto* pc = static_cast<PeerConnectionImpl*>(BIO_get_data(bio));
  if (!pc || size <= 0) return size;
  pc->IceSend(data, static_cast<size_t>(size));
  return size;  // datagrams may be lost anyway; DTLS retransmits
}

long IceBioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int IceBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

int IceBioDestroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* IceBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, IceBioWrite);
    BIO_meth_set_ctrl(m, IceBioCtrl);
    BIO_meth_set_create(m, IceBioCreate);
    BIO_meth_set_destroy(m, IceBioDestroy);
    return m;
  }();
  return method;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }  // checked against the SDP afterwards

// The connection whose received records this thread is feeding to SCTP;
// what they produce is drained right after, without a posted task.
thread_local const PeerConnectionImpl* t_feeding = nullptr;

// C callbacks from libnice and usrsctp.

void OnNiceRecv(NiceAgent*, guint, guint, guint length, gchar* data, gpointer user) {
  static_cast<PeerConnectionImpl*>(user)->OnIceRecv(data, length);
}

void OnNiceCandidate(NiceAgent*, NiceCandidate* candidate, gpointer user) {
  static_cast<PeerConnectionImpl*>(user)->OnIceCandidate(candidate);
}

void OnNiceGatheringDone(NiceAgent*, guint, gpointer user) {
  static_cast<PeerConnectionImpl*>(user)->OnIceGatheringDone();
}

void OnNiceComponentState(NiceAgent*, guint, guint, guint state, gpointer user) {
  static_cast<PeerConnectionImpl*>(user)->OnIceComponentState(state);
}

gboolean OnTickThunk(gpointer user) { return static_cast<PeerConnectionImpl*>(user)->OnTick() ? TRUE : FALSE; }

int SctpReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
                int flags, void* ulp) {
  auto pc = LookupConnection(reinterpret_cast<uintptr_t>(ulp));
  if (pc && data) pc->OnSctpData(data, length, info.rcv_sid, info.rcv_tsn, ntohl(info.rcv_ppid), flags);
  free(data);
  return 1;
}

int SctpSendSpace(struct socket*, uint32_t, void* ulp) {
  if (auto pc = LookupConnection(reinterpret_cast<uintptr_t>(ulp))) pc->OnSctpSendSpace();
  return 0;
}

bool ResolveAddress(const std::string& host, uint16_t port, std::string& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return false;
  char text[INET6_ADDRSTRLEN] = {};
  bool ok = false;
  for (addrinfo* ai = result; ai && !ok; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET)
      ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      ok = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
  }
  freeaddrinfo(result);
  if (ok) out = text;
  return ok;
}

}  // namespace

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto pc = LookupConnection(reinterpret_cast<uintptr_t>(addr));
  if (!pc) return -1;
  SctpChecksum(buffer, length);
  return pc->DtlsSendRecord(buffer, length);
}

PeerConnectionImpl::PeerConnectionImpl(Configuration config)
    : config_(std::move(config)),
      localMaxMessageSize_(config_.maxMessageSize && *config_.maxMessageSize ? *config_.maxMessageSize
                                                                              : kDefaultMaxMessageSize) {}

PeerConnectionImpl::~PeerConnectionImpl() {
  // Normally freed by Teardown; this covers a Start() that failed half-way.
  if (ssl_) SSL_free(ssl_);
  if (sslContext_) SSL_CTX_free(sslContext_);
  if (agent_) g_object_unref(agent_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void PeerConnectionImpl::Start() {
  SctpAcquire();

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!MakeCertificate(&key, &cert)) throw std::runtime_error("certificate generation failed: " + OpenSslError());
  localFingerprint_ = Fingerprint(cert);
  sslContext_ = SSL_CTX_new(DTLS_method());
  bool ok = sslContext_ && SSL_CTX_use_certificate(sslContext_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(sslContext_, key) == 1 && SSL_CTX_check_private_key(sslContext_) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("dtls context: " + OpenSslError());
  SSL_CTX_set_min_proto_version(sslContext_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(sslContext_, DTLS1_2_VERSION);
  SSL_CTX_set_verify(sslContext_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
  SSL_CTX_set_options(sslContext_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(sslContext_, 1);
  SSL_CTX_set_cipher_list(sslContext_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(sslContext_, "P-256:X25519:P-384");

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  agent_ = nice_agent_new_full(
      context_, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) throw std::runtime_error("ice agent creation failed");
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  if (config_.iceTransportPolicy == TransportPolicy::Relay) g_object_set(agent_, "force-relay", TRUE, nullptr);
  streamId_ = nice_agent_add_stream(agent_, 1);
  if (!streamId_) throw std::runtime_error("ice stream creation failed");
  nice_agent_set_stream_name(agent_, streamId_, "application");
  if (config_.portRangeBegin > 0 || config_.portRangeEnd < 65535)
    nice_agent_set_port_range(agent_, streamId_, 1, config_.portRangeBegin, config_.portRangeEnd);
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
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnNiceCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnNiceGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnNiceComponentState), this);
  nice_agent_attach_recv(agent_, streamId_, 1, context_, OnNiceRecv, this);

  tickSource_ = g_timeout_source_new(50);
  g_source_set_callback(tickSource_, OnTickThunk, this, nullptr);
  g_source_attach(tickSource_, context_);

  sctpId_ = RegisterConnection(weak_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(sctpId_));

  ConnectionThreadStarted();
  std::thread(&PeerConnectionImpl::ThreadMain, this, shared_from_this()).detach();
}

void PeerConnectionImpl::ThreadMain(std::shared_ptr<PeerConnectionImpl> self) {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(taskMutex_);
    loopFinished_ = true;
    dropped.swap(tasks_);
  }
  dropped.clear();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  g_main_context_unref(context_);
  context_ = nullptr;
  ConnectionThreadFinished();
  self.reset();
}

void PeerConnectionImpl::Post(std::function<void()> task) {
  std::lock_guard lock(taskMutex_);
  if (loopFinished_) return;
  tasks_.push_back(std::move(task));
  if (taskSourcePending_) return;
  taskSourcePending_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&PeerConnectionImpl::RunTasksThunk), this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

int PeerConnectionImpl::RunTasksThunk(void* self) {
  static_cast<PeerConnectionImpl*>(self)->RunTasks();
  return G_SOURCE_REMOVE;
}

void PeerConnectionImpl::RunTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(taskMutex_);
    tasks.swap(tasks_);
    taskSourcePending_ = false;
  }
  // Keep ourselves alive through the batch even if the owner lets go.
  auto self = shared_from_this();
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      RTC_LOG(Error, std::string("connection task: ") + e.what());
    }
  }
}

// ---- public API ----

std::optional<Description> PeerConnectionImpl::LocalDescription() const {
  std::lock_guard lock(mutex_);
  return localDescription_;
}

std::optional<Description> PeerConnectionImpl::RemoteDescription() const {
  std::lock_guard lock(mutex_);
  return remoteDescription_;
}

void PeerConnectionImpl::SetRemoteDescription(Description description) {
  ParsedSdp parsed = ParseSdp(description.sdp());
  auto type = description.type();
  {
    std::lock_guard lock(mutex_);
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
  Post([this, parsed = std::move(parsed), type]() mutable { ApplyRemote(std::move(parsed), type); });
}

void PeerConnectionImpl::AddRemoteCandidate(Candidate candidate) {
  ParsedCandidate parsed = ParseCandidate(candidate.candidate());
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  Post([this, parsed = std::move(parsed)] { AddCandidateOnLoop(parsed); });
}

std::shared_ptr<DataChannelImpl> PeerConnectionImpl::CreateDataChannel(std::string label, DataChannelInit init) {
  if (label.size() > 0xffff || init.protocol.size() > 0xffff) throw std::invalid_argument("label too long");
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), std::move(label), std::move(init.protocol),
                                                   init.reliability, init.negotiated);
  bool needOffer = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_) throw std::logic_error("peer connection is closed");
    if (init.negotiated) {
      if (!init.id || *init.id >= kSctpStreams) throw std::invalid_argument("negotiated channel needs a stream id");
      if (channels_.count(*init.id)) throw std::invalid_argument("stream id already in use");
      channel->stream = *init.id;
      channels_[*init.id] = channel;
    } else {
      unassigned_.push_back(channel);
    }
    if (!localDescription_ && !remoteDescription_ && !offerScheduled_ && !config_.disableAutoNegotiation) {
      offerScheduled_ = true;
      needOffer = true;
    }
  }
  if (needOffer) Post([this] { CreateOffer(); });
  if (sctpConnected_) Post([this] { OpenPendingChannels(); });
  return channel;
}

void PeerConnectionImpl::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  Post([this] { Teardown(); });
}

void PeerConnectionImpl::ResetCallbacks() {
  std::lock_guard lock(callbackMutex);
  onLocalDescription = nullptr;
  onLocalCandidate = nullptr;
  onStateChange = nullptr;
  onGatheringStateChange = nullptr;
  onDataChannel = nullptr;
}

size_t PeerConnectionImpl::RemoteMaxMessageSize() const {
  // 0 until the peer's description is known, or when it announces no limit.
  size_t remote = remoteMaxMessageSize_.load();
  size_t limit = remote == 0 ? localMaxMessageSize_ : remote;
  return std::min(limit, kSctpSendWakeThreshold);
}

// ---- signaling on the loop ----

void PeerConnectionImpl::CreateOffer() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  g_object_set(agent_, "controlling-mode", TRUE, nullptr);
  LocalSdpParams params;
  params.offer = true;
  params.iceUfrag = localUfrag_;
  params.icePwd = localPwd_;
  params.fingerprint = localFingerprint_;
  params.setup = SetupRole::ActPass;
  params.mid = mid_;
  params.maxMessageSize = localMaxMessageSize_;
  params.sessionId = std::random_device{}() & 0x7fffffff;
  Description description(BuildSdp(params), Description::Type::Offer);
  {
    std::lock_guard lock(mutex_);
    localDescription_ = description;
  }
  InvokeCallback(callbackMutex, onLocalDescription, description);
  Gather();
}

void PeerConnectionImpl::ApplyRemote(ParsedSdp remote, Description::Type type) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  remote_ = std::move(remote);
  bool offer = type == Description::Type::Offer;
  if (offer) {
    g_object_set(agent_, "controlling-mode", FALSE, nullptr);
    mid_ = remote_.mid;
    // We answer active (DTLS client) unless the offerer insists on that role.
    dtlsClient_ = remote_.setup != SetupRole::Active;
  } else {
    dtlsClient_ = remote_.setup == SetupRole::Passive;
  }
  if (!nice_agent_set_remote_credentials(agent_, streamId_, remote_.iceUfrag.c_str(), remote_.icePwd.c_str())) {
    FailOrDisconnect("cannot set remote ice credentials");
    return;
  }
  remoteApplied_ = true;
  remoteAppliedAt_ = NowMs();
  for (const auto& line : remote_.candidates) {
    try {
      AddCandidateOnLoop(ParseCandidate(line));
    } catch (const std::invalid_argument&) {
      // a malformed candidate in the SDP is skipped like a trickled one
    }
  }
  auto early = std::move(earlyCandidates_);
  earlyCandidates_.clear();
  for (const auto& c : early) AddCandidateOnLoop(c);

  if (offer) {
    LocalSdpParams params;
    params.offer = false;
    params.iceUfrag = localUfrag_;
    params.icePwd = localPwd_;
    params.fingerprint = localFingerprint_;
    params.setup = dtlsClient_ ? SetupRole::Active : SetupRole::Passive;
    params.mid = mid_;
    params.maxMessageSize = localMaxMessageSize_;
    params.sessionId = std::random_device{}() & 0x7fffffff;
    Description description(BuildSdp(params), Description::Type::Answer);
    {
      std::lock_guard lock(mutex_);
      localDescription_ = description;
    }
    InvokeCallback(callbackMutex, onLocalDescription, description);
    Gather();
  }
  SetState(State::Connecting);
}

void PeerConnectionImpl::AddCandidateOnLoop(const ParsedCandidate& c) {
  if (!remoteApplied_) {
    if (earlyCandidates_.size() < 256) earlyCandidates_.push_back(c);
    return;
  }
  if (c.transport != "udp" || c.component != 1) return;
  NiceAddress address;
  nice_address_init(&address);
  // Names (mDNS ".local" among them) are not resolved: peer-reflexive
  // candidates still let the checks succeed.
  if (!nice_address_set_from_string(&address, c.address.c_str())) {
    RTC_LOG(Debug, "ignoring candidate with address " + c.address);
    return;
  }
  nice_address_set_port(&address, c.port);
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
  g_strlcpy(candidate->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (c.relatedAddress) {
    NiceAddress base;
    nice_address_init(&base);
    if (nice_address_set_from_string(&base, c.relatedAddress->c_str())) {
      nice_address_set_port(&base, c.relatedPort.value_or(0));
      candidate->base_addr = base;
    }
  }
  GSList* list = g_slist_append(nullptr, candidate);
  nice_agent_set_remote_candidates(agent_, streamId_, 1, list);
  g_slist_free(list);
  nice_candidate_free(candidate);
}

void PeerConnectionImpl::Gather() {
  bool haveStun = false;
  for (const auto& server : config_.iceServers) {
    std::string ip;
    if (server.type == IceServer::Type::Stun) {
      if (haveStun) continue;  // libnice takes one STUN server
      if (!ResolveAddress(server.hostname, server.port, ip)) {
        RTC_LOG(Warning, "cannot resolve stun server " + server.hostname);
        continue;
      }
      g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(server.port), nullptr);
      haveStun = true;
    } else if (server.relayType == IceServer::RelayType::TurnUdp) {
      if (!ResolveAddress(server.hostname, server.port, ip)) {
        RTC_LOG(Warning, "cannot resolve turn server " + server.hostname);
        continue;
      }
      nice_agent_set_relay_info(agent_, streamId_, 1, ip.c_str(), server.port, server.username.c_str(),
                                server.password.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    } else {
      RTC_LOG(Warning, "only turn over udp is supported; skipping " + server.hostname);
    }
  }
  SetGathering(GatheringState::InProgress);
  if (!nice_agent_gather_candidates(agent_, streamId_)) {
    RTC_LOG(Error, "ice gathering failed to start");
    SetGathering(GatheringState::Complete);
  }
}

void PeerConnectionImpl::OnIceCandidate(NiceCandidate* candidate) {
  if (!candidate || candidate->stream_id != streamId_) return;
  if (config_.iceTransportPolicy == TransportPolicy::Relay && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  gchar* text = nice_agent_generate_local_candidate_sdp(agent_, candidate);
  if (!text) return;
  std::string line = text;
  g_free(text);
  try {
    Candidate out(line, mid_);
    InvokeCallback(callbackMutex, onLocalCandidate, out);
  } catch (const std::invalid_argument&) {
    RTC_LOG(Warning, "unusable local candidate " + line);
  }
}

void PeerConnectionImpl::OnIceGatheringDone() { SetGathering(GatheringState::Complete); }

void PeerConnectionImpl::OnIceComponentState(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!dtlsStarted_) StartDtls();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      FailOrDisconnect("ice failed");
      break;
    default:
      break;
  }
}

// ---- DTLS ----

int PeerConnectionImpl::IceSend(const char* data, size_t size) {
  // Runs under the DTLS lock from any thread; libnice's send is thread-safe.
  NiceAgent* agent = agent_;
  if (!agent) return -1;
  return nice_agent_send(agent, streamId_, 1, static_cast<guint>(size), data);
}

void PeerConnectionImpl::StartDtls() {
  std::lock_guard lock(dtlsMutex_);
  if (dtlsStarted_ || !sslContext_) return;
  dtlsStarted_ = true;
  dtlsStartedAt_ = NowMs();
  lastReceiveAt_ = NowMs();
  ssl_ = SSL_new(sslContext_);
  readBio_ = BIO_new(BIO_s_mem());
  BIO* writeBio = BIO_new(IceBioMethod());
  if (!ssl_ || !readBio_ || !writeBio) {
    RTC_LOG(Error, "dtls setup failed: " + OpenSslError());
    BIO_free(readBio_);
    BIO_free(writeBio);
    readBio_ = nullptr;
    return;
  }
  BIO_set_mem_eof_return(readBio_, -1);
  BIO_set_data(writeBio, this);
  SSL_set_bio(ssl_, readBio_, writeBio);
  SSL_set_mtu(ssl_, kDtlsMtu);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  if (dtlsClient_) {
    SSL_set_connect_state(ssl_);
    SSL_do_handshake(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  ERR_clear_error();
}

bool PeerConnectionImpl::VerifyPeerFingerprint() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return false;
  std::string fingerprint = Fingerprint(peer);
  X509_free(peer);
  return !fingerprint.empty() && fingerprint == remote_.fingerprint;
}

void PeerConnectionImpl::OnIceRecv(const char* data, size_t size) {
  if (size == 0) return;
  auto first = static_cast<unsigned char>(data[0]);
  if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
  if (!dtlsStarted_) {
    if (!remoteApplied_) return;
    StartDtls();
  }
  lastReceiveAt_ = NowMs();
  bool handshakeCompleted = false;
  bool failed = false;
  bool peerClosed = false;
  auto& records = records_;
  records.clear();
  std::string failure;
  {
    std::lock_guard lock(dtlsMutex_);
    if (!ssl_) return;
    BIO_write(readBio_, data, static_cast<int>(size));
    if (!handshakeDone_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshakeDone_ = true;
        handshakeCompleted = true;
        if (!VerifyPeerFingerprint()) {
          failed = true;
          failure = "dtls: peer certificate does not match the fingerprint in its description";
        }
      } else {
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          failed = true;
          failure = "dtls handshake failed: " + OpenSslError();
        }
      }
    }
  }
  if (failed) {
    {
      std::lock_guard lock(dtlsMutex_);
      handshakeDone_ = false;
      if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
      }
    }
    RTC_LOG(Error, failure);
    SetState(State::Failed);
    return;
  }
  if (handshakeCompleted) StartSctp();  // connect before the first SCTP packet arrives
  {
    std::lock_guard lock(dtlsMutex_);
    if (!ssl_ || !handshakeDone_) return;
    size_t used = 0;
    for (;;) {
      if (readBuffer_.size() < used + 16384 + 1024) readBuffer_.resize(used + 16384 + 1024);
      int n = SSL_read(ssl_, readBuffer_.data() + used, 16384 + 1024);
      if (n > 0) {
        records.emplace_back(used, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) peerClosed = true;
      else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ERR_clear_error();
      break;
    }
  }
  // Outside the DTLS lock: usrsctp writes its answers through DTLS again.
  t_feeding = this;
  for (auto [offset, length] : records)
    usrsctp_conninput(reinterpret_cast<void*>(sctpId_), readBuffer_.data() + offset, length, 0);
  t_feeding = nullptr;
  Drain();
  if (peerClosed) {
    RTC_LOG(Info, "dtls: peer closed the connection");
    FailOrDisconnect("peer closed");
  }
}

int PeerConnectionImpl::DtlsSendRecord(const void* data, size_t size) {
  std::lock_guard lock(dtlsMutex_);
  if (!ssl_ || !handshakeDone_) return -1;
  int n = SSL_write(ssl_, data, static_cast<int>(size));
  if (n <= 0) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

bool PeerConnectionImpl::OnTick() {
  uint64_t now = NowMs();
  {
    std::lock_guard lock(dtlsMutex_);
    if (ssl_) DTLSv1_handle_timeout(ssl_);
  }
  State current = state_.load();
  if (current == State::Connecting && remoteApplied_ && now - remoteAppliedAt_ > kConnectTimeoutMs) {
    FailOrDisconnect("connection timed out");
  } else if (current == State::Connected && now - lastReceiveAt_.load() > kSilenceTimeoutMs) {
    FailOrDisconnect("peer silent");
  }
  if (!pendingResets_.empty()) {
    auto resets = std::move(pendingResets_);
    pendingResets_.clear();
    for (uint16_t s : resets)
      if (!ResetStreamOnLoop(s)) pendingResets_.push_back(s);
  }
  if (queuedMessages_.load() > 0) Flush();
  return true;
}

// ---- SCTP ----

void PeerConnectionImpl::StartSctp() {
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, SctpReceive, SctpSendSpace,
                                       kSctpSendWakeThreshold, reinterpret_cast<void*>(sctpId_));
  if (!sock) {
    RTC_LOG(Error, "sctp socket creation failed");
    SetState(State::Failed);
    return;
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
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SENDER_DRY_EVENT}) {
    struct sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  int sndbuf = static_cast<int>(kSctpSendBuffer);
  int rcvbuf = static_cast<int>(kSctpReceiveBuffer);
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = kDtlsMtu;  // DTLS adds its 37 bytes on top
  params.spp_hbinterval = 3000;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  struct sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = 20;
  sack.sack_freq = 2;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack);

  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(5000);
  local.sconn_addr = reinterpret_cast<void*>(sctpId_);
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    RTC_LOG(Error, std::string("sctp bind failed: ") + std::strerror(errno));
    usrsctp_close(sock);
    SetState(State::Failed);
    return;
  }
  {
    std::lock_guard lock(sendMutex_);
    socket_ = sock;
  }
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_.sctpPort);
  remote.sconn_addr = reinterpret_cast<void*>(sctpId_);
  int r = usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
  if (r != 0 && errno != EINPROGRESS) {
    RTC_LOG(Error, std::string("sctp connect failed: ") + std::strerror(errno));
    SetState(State::Failed);
  }
}

void PeerConnectionImpl::OnSctpData(void* data, size_t length, uint16_t stream, uint32_t tsn, uint32_t ppid,
                                    int flags) {
  const auto* bytes = static_cast<const std::byte*>(data);
  {
    std::lock_guard lock(inboundMutex_);
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), bytes, bytes + length);
      if (flags & MSG_EOR) {
        ParseNotification(notification_.data(), notification_.size());
        notification_.clear();
      }
    } else {
      // Pieces of one message share its first TSN. usrsctp may start handing
      // out the next message of a stream before the last piece of the one
      // in progress, so messages are completed separately and released in
      // the order their first pieces came.
      auto& partials = assembly_[stream];
      auto it = std::find_if(partials.begin(), partials.end(), [&](const Partial& m) { return m.tsn == tsn; });
      if (it == partials.end()) {
        partials.push_back({tsn, ppid, {}, false, false});
        it = std::prev(partials.end());
      }
      if (!it->oversized && it->data.size() + length > localMaxMessageSize_) {
        it->oversized = true;  // larger than we announced: dropped whole
        it->data = {};
      }
      if (!it->oversized) it->data.insert(it->data.end(), bytes, bytes + length);
      if (flags & MSG_EOR) it->complete = true;
      while (!partials.empty() && partials.front().complete) {
        Partial& done = partials.front();
        if (done.oversized) RTC_LOG(Warning, "dropping a message larger than the announced maximum");
        else inbound_.push_back({Inbound::Kind::Message, stream, done.ppid, std::move(done.data)});
        partials.pop_front();
      }
      if (partials.empty()) assembly_.erase(stream);
    }
  }
  ScheduleDrain();
}

void PeerConnectionImpl::ParseNotification(const std::byte* data, size_t length) {
  // Called with inboundMutex_ held.
  sctp_notification n;
  if (length < sizeof(n.sn_header)) return;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data, std::min(length, sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(sctp_assoc_change)) return;
      uint16_t st = n.sn_assoc_change.sac_state;
      if (st == SCTP_COMM_UP || st == SCTP_RESTART) inbound_.push_back({Inbound::Kind::AssocUp, 0, 0, {}});
      else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC)
        inbound_.push_back({Inbound::Kind::AssocDown, 0, 0, {}});
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (length < sizeof(sctp_stream_reset_event)) return;
      uint16_t flags = n.sn_strreset_event.strreset_flags;
      if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      size_t count = (std::min<size_t>(length, n.sn_strreset_event.strreset_length) - sizeof(sctp_stream_reset_event)) /
                     sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        uint16_t s;
        std::memcpy(&s, data + sizeof(sctp_stream_reset_event) + i * sizeof(uint16_t), sizeof s);
        inbound_.push_back({Inbound::Kind::StreamReset, s, 0, {}});
      }
      break;
    }
    case SCTP_SEND_FAILED_EVENT:
      RTC_LOG(Debug, "sctp: send failed");  // expected for what is queued when a connection goes
      break;
    default:
      break;
  }
}

void PeerConnectionImpl::ScheduleDrain() {
  if (t_feeding == this) return;
  if (drainScheduled_.exchange(true)) return;
  Post([this] { Drain(); });
}

void PeerConnectionImpl::Drain() {
  drainScheduled_ = false;
  for (;;) {
    std::deque<Inbound> events;
    {
      std::lock_guard lock(inboundMutex_);
      events.swap(inbound_);
    }
    if (events.empty()) return;
    for (auto& event : events) ProcessInbound(event);
  }
}

void PeerConnectionImpl::ProcessInbound(Inbound& event) {
  switch (event.kind) {
    case Inbound::Kind::AssocUp:
      if (sctpConnected_.exchange(true)) return;
      everConnected_ = true;
      lastReceiveAt_ = NowMs();
      SetState(State::Connected);
      OpenPendingChannels();
      return;
    case Inbound::Kind::AssocDown:
      sctpConnected_ = false;
      FailOrDisconnect("sctp association ended");
      return;
    case Inbound::Kind::StreamReset: {
      std::shared_ptr<DataChannelImpl> channel;
      {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(event.stream);
        if (it == channels_.end()) return;
        channel = it->second;
        channels_.erase(it);
      }
      if (!channel->outgoingReset.exchange(true) && !ResetStreamOnLoop(event.stream))
        pendingResets_.push_back(event.stream);
      channel->state = DataChannelImpl::State::Closed;
      channel->TriggerClosed();
      return;
    }
    case Inbound::Kind::Message:
      break;
  }
  if (event.ppid == kPpidDcep) {
    ProcessDcep(event.stream, event.data);
    return;
  }
  std::shared_ptr<DataChannelImpl> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(event.stream);
    if (it != channels_.end()) channel = it->second;
  }
  if (!channel) return;
  auto st = channel->state.load();
  if (st == DataChannelImpl::State::Closed) return;
  if (st == DataChannelImpl::State::Connecting) {
    // Data before the ACK implies it (RFC 8832, 6.6).
    channel->state = DataChannelImpl::State::Open;
    channel->TriggerOpen();
  }
  switch (event.ppid) {
    case kPpidString:
      channel->TriggerMessage(std::string(reinterpret_cast<const char*>(event.data.data()), event.data.size()));
      break;
    case kPpidStringEmpty:
      channel->TriggerMessage(std::string());
      break;
    case kPpidBinary:
      channel->TriggerMessage(std::move(event.data));
      break;
    case kPpidBinaryEmpty:
      channel->TriggerMessage(binary());
      break;
    default:
      break;  // unknown payload: ignored
  }
}

void PeerConnectionImpl::ProcessDcep(uint16_t stream, const std::vector<std::byte>& data) {
  auto message = ParseDcep(data.data(), data.size());
  if (!message) {
    RTC_LOG(Warning, "ignoring a malformed data channel control message");
    return;
  }
  if (message->type == DcepType::Ack) {
    std::shared_ptr<DataChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(stream);
      if (it != channels_.end()) channel = it->second;
    }
    if (channel && channel->state == DataChannelImpl::State::Connecting) {
      channel->state = DataChannelImpl::State::Open;
      channel->TriggerOpen();
    }
    return;
  }
  const DcepOpen& open = message->open;
  Reliability reliability;
  reliability.unordered = (open.channelType & 0x80) != 0;
  if ((open.channelType & 0x7f) == 0x01) reliability.maxRetransmits = open.reliability;
  if ((open.channelType & 0x7f) == 0x02) reliability.maxPacketLifeTimeMs = open.reliability;
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), open.label, open.protocol, reliability, false);
  channel->stream = stream;
  channel->state = DataChannelImpl::State::Open;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || channels_.count(stream)) {
      RTC_LOG(Warning, "ignoring an open for a stream in use");
      return;
    }
    channels_[stream] = channel;
  }
  try {
    SendMessage(nullptr, stream, kPpidDcep, BuildDcepAck());
  } catch (const std::runtime_error&) {
    return;  // the association is going away
  }
  auto wrapper = std::make_shared<DataChannel>(channel);
  InvokeCallback(callbackMutex, onDataChannel, wrapper);
  channel->TriggerOpen();
}

void PeerConnectionImpl::OpenPendingChannels() {
  std::vector<std::shared_ptr<DataChannelImpl>> toOpen;
  std::vector<std::shared_ptr<DataChannelImpl>> negotiated;
  std::vector<std::shared_ptr<DataChannelImpl>> failed;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    int next = dtlsClient_ ? 0 : 1;  // RFC 8832: the DTLS client takes even ids
    for (auto& channel : unassigned_) {
      while (next < kSctpStreams && channels_.count(static_cast<uint16_t>(next))) next += 2;
      if (next >= kSctpStreams) {
        failed.push_back(channel);
        continue;
      }
      channel->stream = next;
      channels_[static_cast<uint16_t>(next)] = channel;
      toOpen.push_back(channel);
      next += 2;
    }
    unassigned_.clear();
    for (auto& [id, channel] : channels_)
      if (channel->negotiated && channel->state == DataChannelImpl::State::Connecting) negotiated.push_back(channel);
  }
  for (auto& channel : toOpen) {
    DcepOpen open;
    const auto& r = channel->reliability;
    open.channelType = r.maxRetransmits ? 0x01 : r.maxPacketLifeTimeMs ? 0x02 : 0x00;
    if (r.unordered) open.channelType |= 0x80;
    open.reliability = r.maxRetransmits ? *r.maxRetransmits : r.maxPacketLifeTimeMs ? *r.maxPacketLifeTimeMs : 0;
    open.label = channel->label;
    open.protocol = channel->protocol;
    try {
      SendMessage(channel, static_cast<uint16_t>(channel->stream.load()), kPpidDcep, BuildDcepOpen(open));
    } catch (const std::runtime_error&) {
      return;
    }
  }
  for (auto& channel : negotiated) {
    channel->state = DataChannelImpl::State::Open;
    channel->TriggerOpen();
  }
  for (auto& channel : failed) {
    channel->state = DataChannelImpl::State::Closed;
    channel->TriggerError("no free stream id");
    channel->TriggerClosed();
  }
}

bool PeerConnectionImpl::SendMessage(const std::shared_ptr<DataChannelImpl>& channel, uint16_t stream,
                                     uint32_t ppid, std::vector<std::byte> data) {
  OutMessage message;
  // Control messages go reliable and ordered and do not count as buffered.
  bool control = ppid == kPpidDcep;
  message.channel = control ? nullptr : channel;
  message.stream = stream;
  message.ppid = ppid;
  message.data = std::move(data);
  message.accounted = control ? 0 : message.data.size();
  std::lock_guard lock(sendMutex_);
  if (!socket_) throw std::runtime_error("connection is not established");
  auto& queue = queues_[message.stream];
  if (queue.empty()) {
    auto result = TrySendLocked(message);
    if (result == SendResult::Sent) return true;
    if (result == SendResult::Failed) throw std::runtime_error("sctp send failed");
  }
  if (message.channel) message.channel->buffered += message.accounted;
  queue.push_back(std::move(message));
  ++queuedMessages_;
  return false;
}

PeerConnectionImpl::SendResult PeerConnectionImpl::TrySendLocked(const OutMessage& message) {
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = message.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(message.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (message.channel) {
    const auto& r = message.channel->reliability;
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
  if (n >= 0) return SendResult::Sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::WouldBlock;
  return SendResult::Failed;
}

void PeerConnectionImpl::OnSctpSendSpace() {
  if (queuedMessages_.load() > 0) ScheduleFlush();
}

void PeerConnectionImpl::ScheduleFlush() {
  if (flushScheduled_.exchange(true)) return;
  Post([this] { Flush(); });
}

void PeerConnectionImpl::Flush() {
  flushScheduled_ = false;
  std::vector<std::shared_ptr<DataChannelImpl>> low;
  std::vector<std::shared_ptr<DataChannelImpl>> failedChannels;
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
        if (result == SendResult::WouldBlock) {
          blocked = true;
          break;
        }
        if (message.channel) {
          size_t before = message.channel->buffered.fetch_sub(message.accounted);
          size_t after = before - message.accounted;
          size_t threshold = message.channel->lowThreshold.load();
          if (before > threshold && after <= threshold) low.push_back(message.channel);
          if (result == SendResult::Failed) failedChannels.push_back(message.channel);
        }
        queue.pop_front();
        --queuedMessages_;
        progress = true;
        ++it;
      }
    }
  }
  for (auto& channel : failedChannels) channel->TriggerError("send failed");
  for (auto& channel : low) channel->TriggerBufferedLow();
  // Closing channels wait until their queued messages are out.
  std::vector<uint16_t> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, channel] : channels_)
      if (channel->state == DataChannelImpl::State::Closing && !channel->outgoingReset && channel->buffered == 0)
        ready.push_back(id);
  }
  for (uint16_t id : ready) {
    std::shared_ptr<DataChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(id);
      if (it != channels_.end()) channel = it->second;
    }
    if (channel && !channel->outgoingReset.exchange(true) && !ResetStreamOnLoop(id)) pendingResets_.push_back(id);
  }
}

bool PeerConnectionImpl::ResetStreamOnLoop(uint16_t stream) {
  std::lock_guard lock(sendMutex_);
  if (!socket_) return true;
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

void PeerConnectionImpl::CloseChannel(std::shared_ptr<DataChannelImpl> channel) {
  Post([this, channel] {
    bool unassigned = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(unassigned_.begin(), unassigned_.end(), channel);
      if (it != unassigned_.end()) {
        unassigned_.erase(it);
        unassigned = true;
      }
    }
    int stream = channel->stream.load();
    if (unassigned || stream < 0 || !sctpConnected_) {
      std::lock_guard lock(mutex_);
      if (stream >= 0) channels_.erase(static_cast<uint16_t>(stream));
    }
    if (unassigned || stream < 0 || !sctpConnected_) {
      channel->state = DataChannelImpl::State::Closed;
      channel->TriggerClosed();
      return;
    }
    // Reset once the queued messages are out; the channel is reported closed
    // when the peer resets its side too.
    Flush();
  });
}

void PeerConnectionImpl::CloseAllChannels() {
  std::vector<std::shared_ptr<DataChannelImpl>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, channel] : channels_) all.push_back(channel);
    channels_.clear();
    all.insert(all.end(), unassigned_.begin(), unassigned_.end());
    unassigned_.clear();
  }
  {
    std::lock_guard lock(sendMutex_);
    for (auto& [id, queue] : queues_)
      for (auto& message : queue)
        if (message.channel) message.channel->buffered -= message.accounted;
    queues_.clear();
    queuedMessages_ = 0;
  }
  for (auto& channel : all) {
    channel->state = DataChannelImpl::State::Closed;
    channel->TriggerClosed();
  }
}

void PeerConnectionImpl::SetState(State next) {
  State current = state_.load();
  for (;;) {
    if (current == next || current == State::Closed) return;
    // Failed stays failed unless the connection is closed.
    if (current == State::Failed && next != State::Closed) return;
    if (state_.compare_exchange_weak(current, next)) break;
  }
  RTC_LOG(Info, "peer connection state " + std::to_string(static_cast<int>(next)));
  InvokeCallback(callbackMutex, onStateChange, next);
}

void PeerConnectionImpl::SetGathering(GatheringState next) {
  if (gathering_.exchange(next) == next) return;
  InvokeCallback(callbackMutex, onGatheringStateChange, next);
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
  SetState(State::Closed);
  struct socket* sock = nullptr;
  {
    std::lock_guard lock(sendMutex_);
    sock = socket_;
    socket_ = nullptr;
  }
  sctpConnected_ = false;
  if (sock) usrsctp_close(sock);  // linger 0: the peer gets an ABORT
  usrsctp_deregister_address(reinterpret_cast<void*>(sctpId_));
  UnregisterConnection(sctpId_);
  {
    std::lock_guard lock(dtlsMutex_);
    if (ssl_) {
      if (handshakeDone_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      readBio_ = nullptr;
    }
    handshakeDone_ = false;
    if (sslContext_) {
      SSL_CTX_free(sslContext_);
      sslContext_ = nullptr;
    }
  }
  if (tickSource_) {
    g_source_destroy(tickSource_);
    g_source_unref(tickSource_);
    tickSource_ = nullptr;
  }
  if (agent_) {
    NiceAgent* agent = agent_;
    nice_agent_attach_recv(agent, streamId_, 1, context_, nullptr, nullptr);
    nice_agent_remove_stream(agent, streamId_);
    {
      std::lock_guard lock(dtlsMutex_);
      agent_ = nullptr;
    }
    g_object_unref(agent);
  }
  g_main_loop_quit(loop_);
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

PeerConnection::State PeerConnection::state() const { return impl_->state(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return impl_->gatheringState(); }
std::optional<Description> PeerConnection::localDescription() const { return impl_->LocalDescription(); }
std::optional<Description> PeerConnection::remoteDescription() const { return impl_->RemoteDescription(); }
void PeerConnection::setRemoteDescription(Description description) {
  impl_->SetRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) { impl_->AddRemoteCandidate(std::move(candidate)); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
  return std::make_shared<DataChannel>(impl_->CreateDataChannel(std::move(label), std::move(init)));
}

void PeerConnection::close() { impl_->Close(); }

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  std::lock_guard lock(impl_->callbackMutex);
  impl_->onLocalDescription = std::move(callback);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard lock(impl_->callbackMutex);
  impl_->onLocalCandidate = std::move(callback);
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
  std::lock_guard lock(impl_->callbackMutex);
  impl_->onStateChange = std::move(callback);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  std::lock_guard lock(impl_->callbackMutex);
  impl_->onGatheringStateChange = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(impl_->callbackMutex);
  impl_->onDataChannel = std::move(callback);
}
void PeerConnection::resetCallbacks() { impl_->ResetCallbacks(); }

}  // namespace rtc

#include "session/relay_transport.h"

#include <algorithm>

#include "platform/log.h"

RelayTransport::RelayTransport(RelayHandlers h) : handlers(std::move(h)) {}

RelayTransport::~RelayTransport() { Close(); }

std::string RelayTransport::Begin(Sender s) {
  Phase expected = Phase::Idle;
  if (!phase.compare_exchange_strong(expected, Phase::Waiting)) return {};
  std::lock_guard lock(cryptoMutex);
  if (!crypto.GenerateKeyPair()) {
    WriteLog("relay: key generation failed");
    phase.store(Phase::Done);
    return {};
  }
  sender = std::move(s);
  WriteLog("relay: started (no direct path)");
  return crypto.CommitmentText();
}

std::string RelayTransport::KeyText() const {
  std::lock_guard lock(cryptoMutex);
  return phase.load() == Phase::Idle ? std::string() : crypto.PublicKeyText();
}

bool RelayTransport::Accept(std::string_view peerKeyText) {
  std::lock_guard queueLock(queueMutex);
  if (phase.load() != Phase::Waiting) return false;
  {
    std::lock_guard cryptoLock(cryptoMutex);
    if (!crypto.DeriveKeys(peerKeyText, RelayRole::Agent)) {
      WriteLog("relay: bad key from the technician");
      return false;
    }
  }
  Phase expected = Phase::Waiting;
  if (!phase.compare_exchange_strong(expected, Phase::Open)) return false;
  std::deque<std::vector<std::byte>> queued;
  queued.swap(early);
  for (const auto& frame : queued) {
    if (!IsOpen()) break;
    ProcessFrame(frame);
  }
  return true;
}

void RelayTransport::OnBinary(const std::byte* data, size_t size) {
  std::lock_guard lock(queueMutex);
  switch (phase.load()) {
    case Phase::Open:
      ProcessFrame({data, size});
      break;
    case Phase::Waiting:
      // The technician sends only after it has our key and answered with its
      // own, so a longer backlog than this is no honest peer.
      if (early.size() < kMaxEarlyFrames) early.emplace_back(data, data + size);
      break;
    case Phase::Idle:
    case Phase::Done:
      break;
  }
}

void RelayTransport::ProcessFrame(std::span<const std::byte> frame) {
  uint8_t channel = 0;
  // The receive direction is ours alone under queueMutex: a seal under way on
  // a sending thread must not hold up the socket's thread here.
  if (!crypto.Open(frame, channel, plain)) {
    Broken("frame failed to decrypt (lost, changed or out of order)");
    return;
  }
  if (channel == static_cast<uint8_t>(RelayChannel::Credit)) {
    if (plain.size() != 4) {
      Broken("bad credit frame");
      return;
    }
    uint32_t total = 0;
    for (int i = 3; i >= 0; --i) total = total << 8 | std::to_integer<uint32_t>(plain[i]);
    // A credit can only cover bytes that were really sent: one past them
    // would let the streamer fill the socket without bound. A credit that
    // goes back (more than half the counter range) is stale and changes
    // nothing.
    const uint32_t acked = relayAcked.load();
    const uint32_t step = total - acked;
    if (step >= 0x80000000u) return;
    relayAcked.store(acked + std::min(step, static_cast<uint32_t>(relaySent.load() - acked)));
    return;
  }

  relayReceived += static_cast<uint32_t>(frame.size());
  if (static_cast<uint32_t>(relayReceived - relayCredited) > kCreditStep) {
    relayCredited = relayReceived;
    const std::byte credit[4] = {std::byte(relayReceived), std::byte(relayReceived >> 8),
                                 std::byte(relayReceived >> 16), std::byte(relayReceived >> 24)};
    std::lock_guard lock(cryptoMutex);
    SendLocked(RelayChannel::Credit, credit, false);
  }

  switch (static_cast<RelayChannel>(channel)) {
    case RelayChannel::Ctrl:
      if (handlers.onCtrl) handlers.onCtrl(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
      break;
    case RelayChannel::FileText:
      if (handlers.onFile)
        handlers.onFile(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
      break;
    case RelayChannel::FileBinary:
      if (handlers.onFile) handlers.onFile(std::vector<std::byte>(plain.begin(), plain.end()));
      break;
    default:
      // The screen flows only towards the technician; unknown channels are
      // left for later versions.
      break;
  }
}

bool RelayTransport::Send(RelayChannel channel, std::span<const std::byte> payload) {
  if (!IsOpen() || payload.size() > kMaxPayload) return false;
  std::lock_guard lock(cryptoMutex);
  return SendLocked(channel, payload, channel != RelayChannel::Credit);
}

bool RelayTransport::SendLocked(RelayChannel channel, std::span<const std::byte> payload, bool counted) {
  // Checked again under the lock: Close drops the sender under it.
  if (!IsOpen()) return false;
  if (!crypto.Seal(static_cast<uint8_t>(channel), payload, sealed)) {
    // The counter moved on without a frame: every later frame would fail
    // at the technician.
    Broken("frame failed to seal");
    return false;
  }
  if (!sender) return false;
  // Counted before it leaves: the technician's credit for it may come back
  // before the sender returns, and must not be cut short.
  if (counted) relaySent.fetch_add(static_cast<uint32_t>(sealed.size()));
  if (!sender(sealed)) {
    // The frame's counter is used up: the technician could open no later
    // frame. The socket is gone or its queue is full (frames not leaving).
    Broken("frame could not be queued on the signaling socket");
    return false;
  }
  return true;
}

void RelayTransport::Broken(const std::string& reason) {
  WriteLog("relay: " + reason);
  Phase expected = Phase::Open;
  phase.compare_exchange_strong(expected, Phase::Done);
  if (!brokenReported.exchange(true) && handlers.onBroken) handlers.onBroken();
}

std::string RelayTransport::Sas() const {
  std::lock_guard lock(cryptoMutex);
  return crypto.Sas();
}

void RelayTransport::Close() {
  {
    // Waits for a frame being delivered right now.
    std::lock_guard lock(queueMutex);
    phase.store(Phase::Done);
    brokenReported.store(true);
    early.clear();
  }
  std::lock_guard lock(cryptoMutex);
  sender = nullptr;
}

void RelayTransport::SetFlowCountersForTesting(uint32_t sent, uint32_t received) {
  relaySent.store(sent);
  relayAcked.store(sent);
  std::lock_guard lock(queueMutex);
  relayReceived = relayCredited = received;
}

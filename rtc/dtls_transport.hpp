#pragma once
// DTLS 1.2 through OpenSSL over the ICE transport: the handshake with a
// per-connection self-signed certificate, the check of the peer's
// certificate against the fingerprint of its description, and the records
// that carry SCTP.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace rtc::impl {

class DtlsTransport {
 public:
  // Sends one datagram on the transport below; called with the DTLS lock held.
  using DatagramSender = std::function<int(const char* data, size_t size)>;

  // Throws std::runtime_error when the certificate or context cannot be made.
  explicit DtlsTransport(DatagramSender send);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // SHA-256 of our certificate, upper-case hex pairs joined by ':'.
  const std::string& LocalFingerprint() const { return localFingerprint_; }
  // The fingerprint the peer's certificate must match; set before Start().
  // A handshake with any other certificate fails.
  void SetRemoteFingerprint(std::string fingerprint);
  std::string RemoteFingerprint() const;

  // Loop thread.
  bool Started() const { return started_; }
  void Start(bool client);

  struct Received {
    bool handshakeCompleted = false;  // this datagram completed and verified it
    bool failed = false;
    bool peerClosed = false;
    std::string failure;
    // Decrypted records as (offset, length) into Records(); loop thread only.
    std::vector<std::pair<size_t, size_t>> records;
  };
  // One datagram from the peer. `onHandshake` runs right after a verified
  // handshake, before any record is decrypted, outside the DTLS lock.
  Received Receive(const char* data, size_t size, const std::function<void()>& onHandshake);
  const unsigned char* Records() const { return readBuffer_.data(); }
  void HandleTimeout();
  void Stop();

  // Any thread: one record with `size` bytes of application data.
  int SendRecord(const void* data, size_t size);

  static constexpr int kMtu = 1200;

 private:
  static int BioWrite(BIO* bio, const char* data, int size);
  bool VerifyPeer();  // with mutex_ held

  DatagramSender send_;
  std::string localFingerprint_;
  bool started_ = false;  // loop thread
  std::vector<unsigned char> readBuffer_;  // loop thread

  // Lock order: after the SCTP send lock, before the ICE agent lock (a
  // record written here leaves through IceTransport::Send at once).
  mutable std::mutex mutex_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;
  bool handshakeDone_ = false;
  std::string remoteFingerprint_;
};

}  // namespace rtc::impl

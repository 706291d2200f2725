/*
 * Runs a DTLS 1.2 endpoint whose input and output are single datagrams. Start creates the session;
 * Receive feeds a datagram in through a memory BIO, advances the handshake, compares the peer
 * certificate with the expected fingerprint and then decrypts records. SendRecord encrypts, and
 * outgoing data leaves through BioWrite and the send callback. The session is used under mutex_,
 * so that callback runs with the lock held. The remote fingerprint must be set before the
 * handshake finishes, and Start does nothing after Stop.
 */
#include "rtc/dtls_transport.hpp"

#include <random>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rtc/log.hpp"

namespace rtc::impl {
namespace {

// Reports the oldest queued error and empties the rest of the thread's queue, because leftovers
// would distort a later SSL_get_error.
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
    // High nibble first: byte 0xA7 becomes "A7". A SHA-256 digest gives 32 pairs and 31 colons, 95
    // characters.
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
  // X.509 versions count from zero, so 2 means version 3.
  bool ok = cert && X509_set_version(cert, 2);
  if (ok) {
    std::random_device rd;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(rd() & 0x7fffffff));
    // Validity starts an hour in the past, so a peer whose clock runs slightly behind still sees a
    // valid certificate; it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above. On success the caller
    // owns both key and certificate.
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

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes after writing a handshake flight and takes anything but success as a failed
    // write; nothing is buffered here, so there is nothing to do.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return DtlsTransport::kMtu;
    default: return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to write to a BIO that is not marked initialized. The owner pointer is
  // attached later, in Start.
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioDestroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

// A self-signed certificate would fail the normal chain check and abort the handshake, so identity
// rests on VerifyPeer alone.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }  // checked against the SDP afterwards

}  // namespace

// Every write of the DTLS layer leaves as one datagram.
int DtlsTransport::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (!self || size <= 0) return size;
  self->send_(data, static_cast<size_t>(size));
  return size;  // datagrams may be lost anyway; DTLS retransmits
}

namespace {
BIO_METHOD* DatagramBioMethod(int (*write)(BIO*, const char*, int)) {
  // Built once per process and shared by all transports; the write argument counts only on the
  // first call. It is passed in because BioWrite is a private member.
  static BIO_METHOD* method = [write] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}
}  // namespace

DtlsTransport::DtlsTransport(DatagramSender send) : send_(std::move(send)) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!MakeCertificate(&key, &cert)) throw std::runtime_error("certificate generation failed: " + OpenSslError());
  localFingerprint_ = Fingerprint(cert);
  context_ = SSL_CTX_new(DTLS_method());
  bool ok = context_ && SSL_CTX_use_certificate(context_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(context_, key) == 1 && SSL_CTX_check_private_key(context_) == 1;
  // The context holds its own references by now, so ours are dropped whether or not the setup
  // worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    // The destructor does not run when a constructor throws, so the context is freed by hand.
    if (context_) SSL_CTX_free(context_);
    context_ = nullptr;
    throw std::runtime_error("dtls context: " + OpenSslError());
  }
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, DTLS1_2_VERSION);
  // The second flag matters in the server role: without it a client that sends no certificate
  // could complete the handshake.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
  // No renegotiation: a peer could otherwise swap certificates after the
  // fingerprint was checked, or cost us handshakes at will.
  SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
#ifdef SSL_OP_NO_CLIENT_RENEGOTIATION
  SSL_CTX_set_options(context_, SSL_OP_NO_CLIENT_RENEGOTIATION);
#endif
  SSL_CTX_set_read_ahead(context_, 1);
  SSL_CTX_set_cipher_list(context_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(context_, "P-256:X25519:P-384");
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
}

void DtlsTransport::SetRemoteFingerprint(std::string fingerprint) {
  std::lock_guard lock(mutex_);
  remoteFingerprint_ = std::move(fingerprint);
}

std::string DtlsTransport::RemoteFingerprint() const {
  std::lock_guard lock(mutex_);
  return remoteFingerprint_;
}

void DtlsTransport::Start(bool client) {
  std::lock_guard lock(mutex_);
  if (started_ || !context_) return;
  started_ = true;
  ssl_ = SSL_new(context_);
  readBio_ = BIO_new(BIO_s_mem());
  BIO* writeBio = BIO_new(DatagramBioMethod(&DtlsTransport::BioWrite));
  if (!ssl_ || !readBio_ || !writeBio) {
    RTC_LOG(Error, "dtls setup failed: " + OpenSslError());
    BIO_free(readBio_);
    BIO_free(writeBio);
    readBio_ = nullptr;
    return;
  }
  // An empty memory BIO then reports "retry" instead of end of file, so running out of input shows
  // up as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(readBio_, -1);
  BIO_set_data(writeBio, this);
  // The session takes ownership of both BIOs. From here readBio_ is a borrowed pointer and must be
  // cleared whenever ssl_ is freed.
  SSL_set_bio(ssl_, readBio_, writeBio);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  if (client) {
    SSL_set_connect_state(ssl_);
    // The client sends its first flight at once, while the server waits for Receive.
    SSL_do_handshake(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  ERR_clear_error();
}

bool DtlsTransport::VerifyPeer() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return false;
  std::string fingerprint = Fingerprint(peer);
  X509_free(peer);
  // The comparison is exact, so the stored fingerprint must use the same upper-case,
  // colon-separated form. If none was set, no certificate matches.
  return !fingerprint.empty() && fingerprint == remoteFingerprint_;
}

DtlsTransport::Received DtlsTransport::Receive(const char* data, size_t size,
                                               const std::function<void()>& onHandshake) {
  Received out;
  {
    std::lock_guard lock(mutex_);
    if (!ssl_) return out;
    BIO_write(readBio_, data, static_cast<int>(size));
    if (!handshakeDone_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshakeDone_ = true;
        out.handshakeCompleted = true;
        if (!VerifyPeer()) {
          out.failed = true;
          out.failure = "dtls: peer certificate does not match the fingerprint in its description";
        }
      } else {
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          out.failed = true;
          out.failure = "dtls handshake failed: " + OpenSslError();
        }
      }
    }
    if (out.failed) {
      handshakeDone_ = false;
      // Dropping the session makes later datagrams return early and SendRecord fail.
      SSL_free(ssl_);
      ssl_ = nullptr;
      readBio_ = nullptr;
      return out;
    }
  }
  // Runs unlocked so that the callback may call SendRecord or other locking methods; mutex_ is not
  // recursive.
  if (out.handshakeCompleted && onHandshake) onHandshake();
  std::lock_guard lock(mutex_);
  // Checked again because Stop may have run while the lock was released.
  if (!ssl_ || !handshakeDone_) return out;
  size_t used = 0;
  for (;;) {
    // Records are packed back to back: after one of 100 bytes, the next starts at offset 100 and
    // the buffer grows to 17508. Growing may move the memory, which is why offsets are returned,
    // not pointers.
    if (readBuffer_.size() < used + 16384 + 1024) readBuffer_.resize(used + 16384 + 1024);
    int n = SSL_read(ssl_, readBuffer_.data() + used, 16384 + 1024);
    if (n > 0) {
      out.records.emplace_back(used, static_cast<size_t>(n));
      used += static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    // The peer sent close_notify. Records decrypted before it are still returned.
    if (err == SSL_ERROR_ZERO_RETURN) out.peerClosed = true;
    else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ERR_clear_error();
    break;
  }
  return out;
}

int DtlsTransport::SendRecord(const void* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (!ssl_ || !handshakeDone_) return -1;
  int n = SSL_write(ssl_, data, static_cast<int>(size));
  if (n <= 0) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

void DtlsTransport::HandleTimeout() {
  std::lock_guard lock(mutex_);
  // OpenSSL checks its own timer and resends the last flight only if it has expired, so frequent
  // calls do no harm.
  if (ssl_) DTLSv1_handle_timeout(ssl_);
}

void DtlsTransport::Stop() {
  std::lock_guard lock(mutex_);
  if (ssl_) {
    // Sends close_notify through BioWrite, so it must precede SSL_free; the peer's reply is not
    // awaited.
    if (handshakeDone_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    readBio_ = nullptr;
  }
  handshakeDone_ = false;
  if (context_) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
}

}  // namespace rtc::impl

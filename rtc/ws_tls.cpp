#include "rtc/ws_tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace rtc::impl {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

void SetModernOptions(ssl::context& ctx) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
}

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::shared_ptr<ssl::context> MakeClientTlsContext(const WebSocketConfiguration& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SetModernOptions(*ctx);
  if (config.disableTlsVerification) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (config.caCertificatePem && !config.caCertificatePem->empty()) {
    const std::string& pem = *config.caCertificatePem;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw std::runtime_error("out of memory");
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on a "no start line" error
    if (added == 0) throw std::invalid_argument("no usable certificate in the CA certificate text");
  } else {
    ctx->set_default_verify_paths();
  }
  return ctx;
}

bool PrepareClientSsl(SSL* ssl, const std::string& host, bool verify) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  bool isIp = !ec;
  if (!isIp && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (!verify) return true;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIp) return X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::shared_ptr<ssl::context> MakeServerTlsContext(const WebSocketServerConfiguration& config) {
  if (!config.certificatePem || config.certificatePem->empty() || !config.keyPem || config.keyPem->empty())
    throw std::runtime_error("TLS needs a certificate and a key");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SetModernOptions(*ctx);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(*config.certificatePem), ec);
  if (ec) throw std::runtime_error("invalid TLS certificate: " + OpenSslErrorText());
  ctx->use_private_key(asio::buffer(*config.keyPem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("invalid TLS key: " + OpenSslErrorText());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw std::runtime_error("TLS key does not match the certificate");
  return ctx;
}

std::string TlsHandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: ";
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    text += "certificate verify failed: ";
    text += X509_verify_cert_error_string(verify);
    return text;
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    // The reason alone ("wrong version number"), without the library prefix.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text += reason ? reason : ec.message();
    return text;
  }
  return text + ec.message();
}

}  // namespace rtc::impl

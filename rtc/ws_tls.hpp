#pragma once
// TLS set-up for the WebSockets: trust anchors from PEM text, host name
// checks, readable handshake errors.
#include <utility>  // before asio: g++ 12 needs std::exchange declared

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "rtc/configuration.hpp"

namespace rtc::impl {

// Throws std::invalid_argument when caCertificatePem holds no certificate.
std::shared_ptr<boost::asio::ssl::context> MakeClientTlsContext(const WebSocketConfiguration& config);

// Sends SNI (for names, not for IP literals) and makes the handshake check
// the certificate against `host`. False when OpenSSL refuses the settings.
bool PrepareClientSsl(SSL* ssl, const std::string& host, bool verify);

// Throws std::runtime_error for a missing or unusable certificate or key.
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const WebSocketServerConfiguration& config);

// "TLS handshake failed: certificate verify failed: certificate has expired"
std::string TlsHandshakeError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace rtc::impl

#pragma once
// Why a connection to the support server did not open, told apart from the
// error texts of the WebSocket client (rtc's texts, which its tests pin), so
// that the window can name the reason instead of the library's English.
#include <string_view>

enum class ConnectionFailure {
  Other,               // closed, or a reason not told apart
  NameNotFound,        // the host name does not resolve
  Refused,             // nothing listens on that port
  Unreachable,         // no route to the host
  TimedOut,            // no answer within the connection time-out
  CertificateUntrusted,  // signed by nobody the configured CA bundle trusts
  CertificateExpired,  // expired or not yet valid (or this clock is wrong)
  WrongHostName,       // the certificate is for another name or address
};

ConnectionFailure ClassifyConnectionFailure(std::string_view reason);

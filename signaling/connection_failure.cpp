/*
 * Finds the reason in an error text by case-sensitive substring search; the first test that
 * matches decides, and a text matching none gives Other.
 */
#include "signaling/connection_failure.h"

namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

ConnectionFailure ClassifyConnectionFailure(std::string_view r) {
  if (Has(r, "DNS resolution failed")) return ConnectionFailure::NameNotFound;
  // This branch returns in every case, so a TCP failure of another kind never reaches the later
  // tests.
  if (Has(r, "TCP connection failed")) {
    if (Has(r, "connection refused")) return ConnectionFailure::Refused;
    if (Has(r, "timed out")) return ConnectionFailure::TimedOut;
    if (Has(r, "unreachable")) return ConnectionFailure::Unreachable;
    return ConnectionFailure::Other;
  }
  if (Has(r, "certificate verify failed")) {
    // Narrow causes go first: "certificate verify failed: certificate has expired" would otherwise
    // come out as CertificateUntrusted.
    if (Has(r, "hostname mismatch") || Has(r, "IP address mismatch")) return ConnectionFailure::WrongHostName;
    if (Has(r, "certificate has expired") || Has(r, "certificate is not yet valid"))
      return ConnectionFailure::CertificateExpired;
    return ConnectionFailure::CertificateUntrusted;
  }
  if (Has(r, "connection timed out")) return ConnectionFailure::TimedOut;
  return ConnectionFailure::Other;
}

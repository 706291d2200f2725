#pragma once
// What a freshly installed server needs before it can serve: its own
// identity when started as root, and a certificate when none is configured.
#include <string>

// Run as root, the server becomes the owner of its database's folder (the
// service user of an installed server), so that files it makes belong to
// the service and root never opens them. Nothing changes for any other user
// or when the folder is root's or missing. False (with `error`) when the
// switch fails: the caller must stop.
bool BecomeOwnerOfDataFolder(const std::string& databasePath, std::string& error);

// With no cert and key configured, the server uses a self-signed ECDSA P-256
// certificate for this computer's name, localhost, 127.0.0.1 and ::1, kept
// beside its database (self-signed.pem, and self-signed.key readable by its
// owner only) and made on the first start. Fills the paths; `made` is true
// when this call made them. False (with `error`) when they cannot be made.
struct SelfSigned {
  std::string certFile;
  std::string keyFile;
  bool made = false;
  std::string fingerprint;  // SHA-256 of the certificate, colon-separated hex
};
bool EnsureSelfSignedCertificate(const std::string& databasePath, SelfSigned& out, std::string& error);

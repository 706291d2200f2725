#pragma once
#include <string>
#include <string_view>

// Six-digit verification code ("123 456") from the DTLS fingerprints of both
// ends; the same on both ends whichever is local. "------" when fewer than
// two distinct fingerprints are known.

// From the descriptions' texts. A description that names more than one
// fingerprint gives "------": only one of them could be what DTLS checks.
std::string FingerprintCode(std::string_view localSdp, std::string_view remoteSdp);

// The sha-256 values ("AB:CD:...") of our certificate and of the one the
// peer's certificate is checked against (rtc::PeerConnection's
// localFingerprint() and remoteFingerprint()).
struct DtlsFingerprints {
  std::string local;
  std::string remote;
};
std::string FingerprintCode(const DtlsFingerprints& verified);

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// ---- The direct path's code with a commitment.
//
// The agent draws a fresh 32-byte nonce for every session and sends only its
// commitment with the offer; it reveals the nonce once the technician's
// answer (which carries the technician's own fresh nonce) has been applied.
// Whoever sits in the middle must fix its answer before it can know the
// code, so it matches the other leg's code only by chance (1 in 10^6).
constexpr size_t kCodeNonceSize = 32;
using CodeNonce = std::array<uint8_t, kCodeNonceSize>;

// A fresh nonce from the secure random generator; false when it failed.
bool MakeCodeNonce(CodeNonce& out);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Text(const uint8_t* data, size_t size);
// Decodes exactly out.size() bytes from the canonical text only: the right
// length, the alphabet, the padding, zero pad bits.
bool DecodeBase64Exact(std::string_view text, uint8_t* out, size_t size);

// Standard Base64 of the nonce (44 characters).
std::string CodeNonceText(const CodeNonce& nonce);
// Strict form of that text: 44 characters, canonical padding.
std::optional<CodeNonce> DecodeCodeNonce(std::string_view text);
// Base64 of SHA-256("Tandriel code commit" + nonce): sent with the offer.
std::string CodeCommitText(const CodeNonce& nonce);
// Does the revealed nonce text open the commitment text?
bool CodeCommitMatches(std::string_view commitText, std::string_view nonceText);

// The code both ends show: SHA-256 over "Tandriel code v2", the agent's
// nonce, the technician's nonce (32 zero bytes when it sent none or a
// malformed one) and the fingerprint entries joined as FingerprintCode joins
// them; "------" with fewer than two distinct fingerprints.
std::string CommittedCode(const DtlsFingerprints& verified, const CodeNonce& agentNonce,
                          std::string_view techNonceText);
// The same from the descriptions' texts and the nonce texts (the server's
// record); "------" also for a malformed agent nonce.
std::string CommittedCode(std::string_view offerSdp, std::string_view answerSdp, std::string_view agentNonceText,
                          std::string_view techNonceText);

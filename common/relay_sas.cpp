/*
 * Derives the relay's six-digit code from two public key texts. Each text is decoded strictly, the
 * raw keys are hashed into a transcript, and a labelled hash of that gives the digits. A failure
 * at any step ends in an empty string.
 */
#include "common/relay_sas.h"

#include <cstring>

#include "common/base64.h"

namespace {
constexpr char kSasLabel[] = "Tandriel relay SAS";

std::string_view Bytes(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }
}  // namespace

bool DecodeRelayKeyText(std::string_view text, uint8_t (&out)[kRelayPublicKeySize]) {
  if (text.empty() || text.size() > 256) return false;
  auto decoded = Base64Decode(text);
  // 0x04 is the leading byte of an uncompressed point. Only the form is checked here, not whether
  // the point lies on the curve.
  if (!decoded || decoded->size() != kRelayPublicKeySize || (*decoded)[0] != 0x04) return false;
  std::memcpy(out, decoded->data(), kRelayPublicKeySize);
  return true;
}

bool RelayTranscript(const uint8_t* agentKey, const uint8_t* techKey, Sha256Digest& out) {
  return Sha256({Bytes(agentKey, kRelayPublicKeySize), Bytes(techKey, kRelayPublicKeySize)}, out);
}

std::string RelaySasCode(const Sha256Digest& transcript) {
  Sha256Digest digest;
  // The minus one keeps the literal's terminating NUL out of the hash.
  if (!Sha256({Bytes(kSasLabel, sizeof kSasLabel - 1), Bytes(transcript.data(), transcript.size())}, digest))
    return {};
  return SixDigitCode(digest);
}

std::string RelaySas(std::string_view agentKeyText, std::string_view techKeyText) {
  uint8_t a[kRelayPublicKeySize], t[kRelayPublicKeySize];
  Sha256Digest transcript;
  if (!DecodeRelayKeyText(agentKeyText, a) || !DecodeRelayKeyText(techKeyText, t) || !RelayTranscript(a, t, transcript))
    return {};
  return RelaySasCode(transcript);
}

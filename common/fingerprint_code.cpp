/*
 * Turns DTLS fingerprints into a six-digit code that two people can compare. Fingerprints from
 * session descriptions, or from verified values, become normalised entries in a sorted set, which
 * is joined and hashed, so swapping the two ends changes nothing. The committed variant also
 * hashes a label and both nonces; the agent's nonce is first published as a commitment and checked
 * against it once revealed. Where no code can be made, the result is "------" rather than an
 * error.
 */
#include "common/fingerprint_code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <set>

#include "common/base64.h"
#include "common/digest.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Adds one "algorithm VALUE" entry per fingerprint line, for example "sha-256 AB:CD". Algorithm
// and value are brought to a fixed case because the hash is over the text, and a difference in
// case alone would change the code.
void CollectFingerprints(std::string_view sdp, std::set<std::string>& out) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);

    while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    // The prefix comparison below indexes the line without further checks, so shorter lines must
    // be skipped here.
    if (line.size() < kPrefix.size() + 1) continue;
    bool match = true;
    for (size_t i = 0; i < kPrefix.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kPrefix[i];
    if (!match) continue;

    std::string_view body = line.substr(kPrefix.size());
    // Takes the next blank-separated word off the front of body. It returns an empty word when
    // none is left, which the test below treats as an incomplete line.
    auto nextWord = [&body]() {
      while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);
      size_t end = 0;
      while (end < body.size() && !IsBlank(body[end])) ++end;
      std::string_view word = body.substr(0, end);
      body.remove_prefix(end);
      return word;
    };
    std::string_view algorithm = nextWord();
    std::string_view value = nextWord();
    if (algorithm.empty() || value.empty()) continue;

    std::string entry;
    for (char c : algorithm) entry += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entry += ' ';
    for (char c : value) entry += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The same fingerprint repeated in several media sections collapses into one entry, so it does
    // not trip the limit of one per description.
    out.insert(std::move(entry));
  }
}

// The entries FingerprintCode hashes, joined; empty with fewer than two.
std::string Joined(const std::set<std::string>& entries) {
  if (entries.size() < 2) return {};
  std::string joined;
  // The set iterates in sorted order, which is what makes the joined text independent of which end
  // is local.
  for (const auto& e : entries) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return joined;
}

std::string CodeOf(const std::set<std::string>& entries) {
  const std::string joined = Joined(entries);
  Sha256Digest digest;
  if (joined.empty() || !Sha256({joined}, digest)) return "------";
  return SixDigitCode(digest);
}

std::set<std::string> VerifiedEntries(const DtlsFingerprints& verified) {
  std::set<std::string> entries;
  for (const std::string* value : {&verified.local, &verified.remote}) {
    if (value->empty()) continue;
    // The prefix must match the form CollectFingerprints builds, or the two FingerprintCode
    // overloads would disagree about the same certificates.
    std::string entry = "sha-256 ";
    for (char c : *value) entry += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entries.insert(std::move(entry));
  }
  return entries;
}

}  // namespace

std::string FingerprintCode(std::string_view localSdp, std::string_view remoteSdp) {
  // One fingerprint per description: with more, the code could be made
  // from lines that DTLS never checks.
  std::set<std::string> local, remote;
  CollectFingerprints(localSdp, local);
  CollectFingerprints(remoteSdp, remote);
  if (local.size() > 1 || remote.size() > 1) return "------";
  // If both descriptions carry the same fingerprint, the merged set has one entry and CodeOf
  // returns "------".
  local.insert(remote.begin(), remote.end());
  return CodeOf(local);
}

std::string FingerprintCode(const DtlsFingerprints& verified) { return CodeOf(VerifiedEntries(verified)); }

// ---- commitments

namespace {

// Different labels keep the commitment hash and the code hash apart even though both cover the
// agent's nonce. Both ends must use the same texts, so a change here breaks agreement with a peer
// that has the old ones.
constexpr std::string_view kCommitLabel = "Tandriel code commit";
constexpr std::string_view kCodeLabel = "Tandriel code v2";

std::string_view View(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

std::string CommittedCodeOf(const std::string& joined, const CodeNonce& agentNonce, std::string_view techNonceText) {
  if (joined.empty()) return "------";
  // A missing or malformed technician nonce leaves the zeros in place and still gives a code,
  // unlike a malformed agent nonce in the text overload of CommittedCode.
  CodeNonce techNonce{};
  if (auto n = DecodeCodeNonce(techNonceText)) techNonce = *n;
  Sha256Digest digest;
  // The label and both nonces have fixed lengths, so the parts cannot run into each other when
  // hashed back to back. The order is part of the result.
  if (!Sha256({kCodeLabel, View(agentNonce.data(), agentNonce.size()), View(techNonce.data(), techNonce.size()), joined},
              digest))
    return "------";
  return SixDigitCode(digest);
}

}  // namespace

std::string Base64Text(const uint8_t* data, size_t size) { return Base64Encode(View(data, size)); }

bool DecodeBase64Exact(std::string_view text, uint8_t* out, size_t size) {
  // Canonical, padded and of exactly `size` bytes.
  if (size == 0 || text.size() != 4 * ((size + 2) / 3)) return false;
  auto decoded = Base64Decode(text);
  // The length test alone does not settle the size: 44 characters decode to 33, 32 or 31 bytes
  // depending on the padding. The output is written only after this check.
  if (!decoded || decoded->size() != size) return false;
  std::memcpy(out, decoded->data(), size);
  return true;
}

bool MakeCodeNonce(CodeNonce& out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

std::string CodeNonceText(const CodeNonce& nonce) { return Base64Text(nonce.data(), nonce.size()); }

std::optional<CodeNonce> DecodeCodeNonce(std::string_view text) {
  CodeNonce nonce;
  if (!DecodeBase64Exact(text, nonce.data(), nonce.size())) return std::nullopt;
  return nonce;
}

std::string CodeCommitText(const CodeNonce& nonce) {
  Sha256Digest digest;
  if (!Sha256({kCommitLabel, View(nonce.data(), nonce.size())}, digest)) return {};
  return Base64Text(digest.data(), digest.size());
}

bool CodeCommitMatches(std::string_view commitText, std::string_view nonceText) {
  auto nonce = DecodeCodeNonce(nonceText);
  Sha256Digest want;
  if (!nonce || !DecodeBase64Exact(commitText, want.data(), want.size())) return false;
  Sha256Digest got;
  // The revealed nonce is hashed as CodeCommitText does it, then compared with the decoded
  // commitment in constant time.
  return Sha256({kCommitLabel, View(nonce->data(), nonce->size())}, got) &&
         CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

std::string CommittedCode(const DtlsFingerprints& verified, const CodeNonce& agentNonce,
                          std::string_view techNonceText) {
  return CommittedCodeOf(Joined(VerifiedEntries(verified)), agentNonce, techNonceText);
}

std::string CommittedCode(std::string_view offerSdp, std::string_view answerSdp, std::string_view agentNonceText,
                          std::string_view techNonceText) {
  auto agentNonce = DecodeCodeNonce(agentNonceText);
  std::set<std::string> offer, answer;
  CollectFingerprints(offerSdp, offer);
  CollectFingerprints(answerSdp, answer);
  if (!agentNonce || offer.size() > 1 || answer.size() > 1) return "------";
  offer.insert(answer.begin(), answer.end());
  return CommittedCodeOf(Joined(offer), *agentNonce, techNonceText);
}

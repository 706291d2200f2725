#include "session/fingerprint_code.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CollectFingerprints(std::string_view sdp, std::set<std::string>& out) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);

    while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.size() < kPrefix.size() + 1) continue;
    bool match = true;
    for (size_t i = 0; i < kPrefix.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kPrefix[i];
    if (!match) continue;

    std::string_view body = line.substr(kPrefix.size());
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
    out.insert(std::move(entry));
  }
}

}  // namespace

std::string FingerprintCode(std::string_view localSdp, std::string_view remoteSdp) {
  const std::string kNone = "------";
  std::set<std::string> entries;
  CollectFingerprints(localSdp, entries);
  CollectFingerprints(remoteSdp, entries);
  if (entries.size() < 2) return kNone;

  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1 || digestLen != 32)
    return kNone;

  uint32_t v = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1000000u));
  return std::string(buf, 3) + " " + std::string(buf + 3, 3);
}

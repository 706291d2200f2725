#include "common/fingerprint_code.h"


#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

#include "common/digest.h"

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

std::string CodeOf(const std::set<std::string>& entries) {
  const std::string kNone = "------";
  if (entries.size() < 2) return kNone;
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  Sha256Digest digest;
  if (!Sha256({joined}, digest)) return kNone;
  return SixDigitCode(digest);
}

}  // namespace

std::string FingerprintCode(std::string_view localSdp, std::string_view remoteSdp) {
  // One fingerprint per description: with more, the code could be made
  // from lines that DTLS never checks.
  std::set<std::string> local, remote;
  CollectFingerprints(localSdp, local);
  CollectFingerprints(remoteSdp, remote);
  if (local.size() > 1 || remote.size() > 1) return "------";
  local.insert(remote.begin(), remote.end());
  return CodeOf(local);
}

std::string FingerprintCode(const DtlsFingerprints& verified) {
  std::set<std::string> entries;
  auto add = [&entries](const std::string& value) {
    if (value.empty()) return;
    std::string entry = "sha-256 ";
    for (char c : value) entry += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entries.insert(std::move(entry));
  };
  add(verified.local);
  add(verified.remote);
  return CodeOf(entries);
}

/*
 * Hands out connection codes and passwords, tracks which owner holds each code, cleans up typed
 * codes and builds TURN credentials. A code stays taken from Allocate until Release; the password
 * is returned but not kept here.
 */
#include "server/codes.h"

#include <cstring>

#include "server/crypto_util.h"

std::optional<CodePair> CodeBook::Allocate(uint64_t owner) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto n = SecureRandomBelow(1000000000u);
    if (!n) return std::nullopt;
    char digits[16];
    // Zero-padded, so 4217 becomes 000004217.
    std::snprintf(digits, sizeof digits, "%09u", *n);
    // A code in use is drawn again, up to 100 attempts in all.
    if (owners.count(digits)) continue;
    std::string password;
    const size_t alphabet = std::strlen(kPasswordAlphabet);
    for (int i = 0; i < 6; ++i) {
      auto k = SecureRandomBelow(static_cast<uint32_t>(alphabet));
      if (!k) return std::nullopt;
      password += kPasswordAlphabet[*k];
    }
    owners.emplace(digits, owner);
    return CodePair{digits, password};
  }
  return std::nullopt;
}

void CodeBook::Release(const std::string& code) { owners.erase(code); }

std::optional<uint64_t> CodeBook::Owner(const std::string& code) const {
  auto it = owners.find(code);
  if (it == owners.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> NormaliseCode(const std::string& typed) {
  if (typed.size() > 32) return std::nullopt;
  std::string code;
  for (char c : typed) {
    // 123-456 789 becomes 123456789.
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return std::nullopt;
    code += c;
  }
  if (code.size() != 9) return std::nullopt;
  return code;
}

IceServerEntry TurnCredentials(const std::vector<std::string>& urls, const std::string& secret,
                               const std::string& name, int64_t expiresAt) {
  IceServerEntry e;
  e.urls = urls;
  e.username = std::to_string(expiresAt) + ":" + name;
  // The signature covers the expiry as well, so changing the time in the username invalidates the
  // credential.
  e.credential = Base64Encode(HmacSha1(secret, e.username));
  return e;
}

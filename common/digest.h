#pragma once
// SHA-256 and the six-digit code shown to users, in one place for the
// settings lock, the verification code and the relay's code. Header-only:
// the users link OpenSSL's crypto library themselves.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of the parts one after the other; false when OpenSSL fails.
inline bool Sha256(std::initializer_list<std::string_view> parts, Sha256Digest& out) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex2(md, EVP_sha256(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(md, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(md);
  return ok;
}

// "123 456": the first four digest bytes, big-endian, modulo 10^6.
inline std::string SixDigitCode(const Sha256Digest& digest) {
  uint32_t v = static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
               static_cast<uint32_t>(digest[2]) << 8 | digest[3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000u));
  return std::string(text, 3) + " " + std::string(text + 3, 3);
}

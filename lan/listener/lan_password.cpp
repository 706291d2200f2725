#include "lan/listener/lan_password.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

std::string GenerateLanPassword() {
  // Values at or above the largest multiple of 10^6 below 2^32 are drawn
  // again, so every code is equally likely.
  constexpr uint32_t kRange = 1000000;
  constexpr uint32_t kLimit = UINT32_MAX / kRange * kRange;
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if (value >= kLimit) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % kRange));
    return text;
  }
  return {};
}

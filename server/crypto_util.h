#pragma once
// Small wrappers over OpenSSL: secure random, encodings, digests, password
// hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"

// Uniform in [0, bound) from the system's secure generator; nullopt when it
// fails (the caller refuses the request rather than fall back).
std::optional<uint32_t> SecureRandomBelow(uint32_t bound);
std::optional<std::string> SecureRandomBytes(size_t n);

std::string Sha256Hex(std::string_view bytes);
std::string HmacSha1(std::string_view key, std::string_view data);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// scrypt (N=2^15, r=8, p=1) through EVP_KDF; stored as
// "scrypt$15$8$1$<salt b64>$<hash b64>".
std::optional<std::string> HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, const std::string& stored);

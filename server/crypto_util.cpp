/*
 * Wraps OpenSSL's random generator, digests and scrypt for the rest of the server. HashPassword
 * draws a fresh salt, runs Scrypt and packs the costs, salt and hash into one text; VerifyPassword
 * splits that text, repeats the derivation with the costs found there and compares the results.
 * Failures come back as nullopt or false, so callers must check before using a value.
 */
#include "server/crypto_util.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

std::optional<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips the generator and succeeds with an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

std::optional<uint32_t> SecureRandomBelow(uint32_t bound) {
  if (bound == 0) return std::nullopt;
  // Rejection sampling keeps the distribution uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  // For bound 10, UINT32_MAX % 10 is 5, so limit is 4294967290 and each remainder 0 to 9 has the
  // same number of accepted values. At most half of the draws are rejected for any bound, so 64
  // failed rounds in a row are practically impossible.
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    if (v < limit) return v % bound;
  }
  return std::nullopt;
}


std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early; for equal lengths the time does not show where
  // the first difference lies.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// These costs apply to new hashes only, since VerifyPassword reads them from the stored text. N is
// 2^15 = 32768, so one hash needs about 128 * 32768 * 8 bytes = 32 MiB.
constexpr int kLogN = 15;
constexpr int kR = 8;
constexpr int kP = 1;
constexpr size_t kHashLen = 32;

std::optional<std::string> Scrypt(std::string_view password, std::string_view salt, int logN, int r, int p) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (!ctx) return std::nullopt;
  uint64_t n = uint64_t{1} << logN;
  uint32_t rr = static_cast<uint32_t>(r), pp = static_cast<uint32_t>(p);
  // The main table takes 128 * N * r bytes; the extra 1 MiB covers the smaller buffers, which grow
  // with r and p.
  uint64_t maxmem = 128 * n * rr + (uint64_t{1} << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &rr),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &pp),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::string out(kHashLen, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

// Empty fields are kept, so "a$$b" gives three parts and an empty text gives one. The parts are
// views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return parts;
}

bool ToInt(std::string_view s, int lo, int hi, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be the number: "15x", an empty field and an overflowing value all fail.
  return ec == std::errc{} && p == s.data() + s.size() && out >= lo && out <= hi;
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password) {
  auto salt = SecureRandomBytes(16);
  if (!salt) return std::nullopt;
  auto hash = Scrypt(password, *salt, kLogN, kR, kP);
  if (!hash) return std::nullopt;
  return "scrypt$" + std::to_string(kLogN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) + "$" +
         Base64Encode(*salt) + "$" + Base64Encode(*hash);
}

bool VerifyPassword(std::string_view password, const std::string& stored) {
  auto parts = Split(stored, '$');
  int logN = 0, r = 0, p = 0;
  // The ranges bound the work a stored record can ask for, and keep the shift in Scrypt within 64
  // bits.
  if (parts.size() != 6 || parts[0] != "scrypt" || !ToInt(parts[1], 10, 20, logN) || !ToInt(parts[2], 1, 32, r) ||
      !ToInt(parts[3], 1, 16, p))
    return false;
  auto salt = Base64Decode(parts[4]);
  auto want = Base64Decode(parts[5]);
  if (!salt || !want || want->size() != kHashLen) return false;
  auto got = Scrypt(password, *salt, logN, r, p);
  return got && ConstantTimeEqual(*got, *want);
}

/*
 * Converts between bytes and Base64 on top of OpenSSL's block functions. The URL form is the
 * standard encoding with its padding removed and two characters swapped. Decoding checks the text
 * strictly first, so each byte string has one accepted text.
 */
#include "common/base64.h"

#include <openssl/evp.h>

namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 input bytes need 9, cut
  // to 8 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string{};
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i + pad < text.size(); ++i)
    if (Value(text[i]) < 0) return std::nullopt;
  const int last = Value(text[text.size() - 1 - pad]);
  // Bits that the padding leaves over must be zero: "QQ==" passes (16 & 15 is 0), "QR==" fails (17
  // & 15 is 1).
  if ((pad == 1 && (last & 0x03)) || (pad == 2 && (last & 0x0F))) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so "QQ==" yields 3 and is cut to 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

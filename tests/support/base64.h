#pragma once
// Base64 as the Node helpers speak it on their command lines.
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

inline std::string Base64(const std::byte* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data),
                            static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

inline std::string Base64(const std::string& text) {
  return Base64(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

inline std::vector<std::byte> Unbase64(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::byte> out(text.size());
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.back() == '=' ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

#pragma once
// Base64 (RFC 4648) as both ends write and read it.
#include <optional>
#include <string>
#include <string_view>

// With padding, the standard alphabet.
std::string Base64Encode(std::string_view bytes);
// The URL alphabet ('-', '_'), no padding: tokens and secrets.
std::string Base64UrlEncode(std::string_view bytes);
// The standard alphabet with padding, canonical form only (length a multiple
// of four, nothing outside the alphabet, the bits a pad leaves over zero);
// nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

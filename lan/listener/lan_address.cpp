/*
 * Reduces a reported remote end to bare address text, so that one host gives the same text
 * whatever its port.
 */
#include "lan/listener/lan_address.h"

#include <algorithm>
#include <cctype>

std::string NormalizePeerAddress(std::string_view text) {
  std::string_view bare = text;
  if (!bare.empty() && bare.front() == '[') {
    bare.remove_prefix(1);
    bare = bare.substr(0, bare.find(']'));
  } else if (std::count(bare.begin(), bare.end(), ':') == 1) {
    bare = bare.substr(0, bare.find(':'));
  }
  // An IPv4 peer seen through the dual-stack socket.
  constexpr std::string_view kMapped = "::ffff:";
  // The dot is required: a mapped address in hex, such as ::ffff:c0a8:114, keeps its prefix.
  if (bare.size() > kMapped.size() && bare.find('.') != std::string_view::npos &&
      std::equal(kMapped.begin(), kMapped.end(), bare.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    bare.remove_prefix(kMapped.size());
  return std::string(bare);
}

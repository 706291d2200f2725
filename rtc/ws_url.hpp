#pragma once
// WebSocket URLs: ws://host[:port][/path][?query], wss://..., IPv6 hosts in brackets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc::impl {

struct WsUrl {
  bool secure = false;
  std::string host;        // without brackets
  uint16_t port = 0;
  std::string target;      // path and query, at least "/"
  std::string hostHeader;  // host (bracketed for IPv6), with ":port" when not the default
};

// Empty for anything that is not a well-formed ws:// or wss:// URL, including
// targets with spaces or control characters (they would end up in the request line).
std::optional<WsUrl> ParseWsUrl(std::string_view url);

}  // namespace rtc::impl

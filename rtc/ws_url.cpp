#include "rtc/ws_url.hpp"

#include <cctype>

namespace rtc::impl {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl out;
  if (StartsWithNoCase(url, "wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (StartsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);

  size_t authEnd = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authEnd);
  std::string_view rest = authEnd == std::string_view::npos ? std::string_view() : url.substr(authEnd);

  std::string_view host;
  std::string_view portText;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!IsIpv6Char(c)) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      if (portText.empty()) return std::nullopt;
    }
    bracketed = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!IsHostChar(c)) return std::nullopt;
  }

  uint16_t defaultPort = out.secure ? 443 : 80;
  out.port = defaultPort;
  if (!portText.empty()) {
    auto port = ParsePort(portText);
    if (!port) return std::nullopt;
    out.port = *port;
  }

  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (rest.empty())
    out.target = "/";
  else if (rest.front() == '?')
    out.target = "/" + std::string(rest);
  else
    out.target = std::string(rest);

  out.host = std::string(host);
  out.hostHeader = bracketed ? "[" + out.host + "]" : out.host;
  if (out.port != defaultPort) out.hostHeader += ":" + std::to_string(out.port);
  return out;
}

}  // namespace rtc::impl

#include "rtc/configuration.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace rtc {
namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

IceServer::IceServer(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("ice server url without scheme");
  std::string scheme = url.substr(0, colon);
  std::string_view rest(url);
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);

  if (scheme == "stun" || scheme == "stuns") {
    type = Type::Stun;
  } else if (scheme == "turn" || scheme == "turns") {
    type = Type::Turn;
    relayType = scheme == "turns" ? RelayType::TurnTls : RelayType::TurnUdp;
  } else {
    throw std::invalid_argument("ice server url with unknown scheme: " + scheme);
  }

  auto query = rest.find('?');
  if (query != std::string_view::npos) {
    std::string_view q = rest.substr(query + 1);
    rest = rest.substr(0, query);
    auto t = q.find("transport=");
    if (t != std::string_view::npos) {
      std::string_view transport = q.substr(t + 10);
      transport = transport.substr(0, transport.find('&'));
      if (transport == "udp") {
        if (relayType != RelayType::TurnTls) relayType = RelayType::TurnUdp;
      } else if (transport == "tcp") {
        if (relayType != RelayType::TurnTls) relayType = RelayType::TurnTcp;
      } else {
        throw std::invalid_argument("ice server url with unknown transport");
      }
    }
  }

  auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto sep = credentials.find(':');
    username = PercentDecode(credentials.substr(0, sep));
    if (sep != std::string_view::npos) password = PercentDecode(credentials.substr(sep + 1));
  }

  std::string_view host = rest;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("ice server url with bad IPv6 literal");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("ice server url with bad port");
      portText = after.substr(1);
    }
  } else {
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      host = rest.substr(0, c);
      portText = rest.substr(c + 1);
    }
  }
  if (host.empty()) throw std::invalid_argument("ice server url without host");
  hostname = std::string(host);
  port = relayType == RelayType::TurnTls ? 5349 : 3478;
  if (!portText.empty() || (rest.size() && rest.back() == ':')) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || value == 0 ||
        value > 65535)
      throw std::invalid_argument("ice server url with bad port");
    port = static_cast<uint16_t>(value);
  }
}

IceServer::IceServer(std::string hostname_, uint16_t port_) : hostname(std::move(hostname_)), port(port_) {}

IceServer::IceServer(std::string hostname_, uint16_t port_, std::string username_, std::string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_) {}

}  // namespace rtc

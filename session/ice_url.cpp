#include "session/ice_url.h"

#include <cstdint>
#include <stdexcept>

#include "platform/log.h"

std::optional<rtc::IceServer> ParseIceUrl(const std::string& url, const IceServerSpec& spec) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);

  std::string transport = "udp";
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest.resize(q);
    size_t t = query.find("transport=");
    if (query.size() > 9 && t != std::string::npos) transport = query.substr(t + 10);
  }

  std::string host = rest;
  uint16_t port = 3478;
  size_t last = rest.rfind(':');
  if (last != std::string::npos && rest.find(']') == std::string::npos) {
    host = rest.substr(0, last);
    // std::stoi throws for text that is no number or leaves the int range.
    port = static_cast<uint16_t>(std::stoi(rest.substr(last + 1)));
  }
  if (host.empty()) return std::nullopt;

  if (scheme == "stun") return rtc::IceServer(host, port);
  if (scheme == "turn" && transport == "udp" && !spec.username.empty())
    return rtc::IceServer(host, port, spec.username, spec.credential, rtc::IceServer::RelayType::TurnUdp);
  return std::nullopt;
}

std::vector<rtc::IceServer> BuildIceServers(const std::vector<IceServerSpec>& specs) {
  std::vector<rtc::IceServer> servers;
  for (const auto& spec : specs) {
    for (const auto& url : spec.urls) {
      try {
        if (auto server = ParseIceUrl(url, spec)) servers.push_back(std::move(*server));
      } catch (const std::exception&) {
        WriteLog("bad ice url: " + url);
      }
    }
  }
  return servers;
}

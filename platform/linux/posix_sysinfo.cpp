#include "platform/sysinfo.h"

#include "platform/invoking_user.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

bool IsProcessElevated() { return ::geteuid() == 0; }

std::string DirectoryOfPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string ModuleDirectory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return DirectoryOfPath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  // Like a Windows computer name, without the DNS domain.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::string WindowsUserName() { return CurrentActingUser().name; }

std::vector<RouteEntry> ParseRouteTable(std::string_view text) {
  std::vector<RouteEntry> routes;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // "Iface Destination Gateway Flags ..."
      header = false;
      if (line.rfind("Iface", 0) == 0) continue;
    }
    std::istringstream fields(line);
    RouteEntry r;
    std::string dest, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> r.interfaceName >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto hex = [](const std::string& s, uint32_t& v) {
      if (s.empty() || s.size() > 8) return false;
      char* end = nullptr;
      unsigned long x = std::strtoul(s.c_str(), &end, 16);
      if (*end != '\0') return false;
      v = static_cast<uint32_t>(x);
      return true;
    };
    if (!hex(dest, r.destination) || !hex(gw, r.gateway) || !hex(flags, r.flags) || !hex(mask, r.mask)) continue;
    routes.push_back(std::move(r));
  }
  return routes;
}

std::vector<std::string> OrderIPv4Addresses(const std::vector<InterfaceAddress>& addresses,
                                            const std::vector<RouteEntry>& routes) {
  std::set<std::string> withGateway;
  for (const RouteEntry& r : routes) {
    // Only a default route through a gateway marks an interface.
    if ((r.flags & RTF_UP) && (r.flags & RTF_GATEWAY) && r.destination == 0 && r.mask == 0 && r.gateway != 0) {
      withGateway.insert(r.interfaceName);
    }
  }
  std::vector<std::string> first, rest;
  for (const InterfaceAddress& a : addresses) {
    if (!a.up || a.loopback) continue;
    uint32_t ip = a.address;
    if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    (withGateway.count(a.interfaceName) ? first : rest).emplace_back(text);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::vector<std::string> ListIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    InterfaceAddress a;
    a.interfaceName = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.loopback = it->ifa_flags & IFF_LOOPBACK;
    a.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  std::ifstream route("/proc/net/route");
  std::stringstream text;
  text << route.rdbuf();
  return OrderIPv4Addresses(addresses, ParseRouteTable(text.str()));
}

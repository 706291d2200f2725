#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small, stateless queries of the operating system. Each returns its empty
// value (false, "", {}) when the system call fails.

// True when the process runs with effective uid 0.
bool IsProcessElevated();

// Folder of the running executable (from /proc/self/exe), without a trailing
// '/'; "." when the path cannot be read.
std::string ModuleDirectory();
// The folder part of `path` by the same rule: "." when it has no separator,
// "/" for a file directly under the root.
std::string DirectoryOfPath(std::string_view path);

// The host name without its domain part, as sent to the server and to LAN
// peers; empty when it cannot be read.
std::string ComputerName();

// Login name of the effective uid; empty when it has none.
std::string WindowsUserName();

// IPv4 addresses worth showing for LAN use, dotted decimal: addresses of
// interfaces that have a gateway first, then the rest, each in discovery
// order. Loopback and link-local addresses are left out.
std::vector<std::string> ListIPv4Addresses();

// Inputs of ListIPv4Addresses, separated so that the ordering is testable.
struct InterfaceAddress {
  std::string interfaceName;
  bool up = false;        // administratively up and running
  bool loopback = false;
  uint32_t address = 0;   // host byte order: 192.168.1.2 is 0xC0A80102
};
struct RouteEntry {
  std::string interfaceName;
  uint32_t destination = 0;  // as printed by the kernel; 0 is the default route
  uint32_t gateway = 0;
  uint32_t flags = 0;        // RTF_* bits
  uint32_t mask = 0;
};
// Rows of /proc/net/route; malformed lines are skipped.
std::vector<RouteEntry> ParseRouteTable(std::string_view text);
// The address list from already gathered interfaces and routes.
std::vector<std::string> OrderIPv4Addresses(const std::vector<InterfaceAddress>& addresses,
                                            const std::vector<RouteEntry>& routes);

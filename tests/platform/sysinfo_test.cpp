#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <net/route.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr uint32_t kGatewayRoute = RTF_UP | RTF_GATEWAY;

TEST(SysInfo, AddressOrderPutsGatewayInterfacesFirst) {
  struct Case {
    const char* label;
    std::vector<InterfaceAddress> addresses;
    std::vector<RouteEntry> routes;
    std::vector<std::string> want;
  } cases[] = {
      {"only loopback and link-local",
       {{"lo", true, true, Ip(127, 0, 0, 1)}, {"eth0", true, false, Ip(169, 254, 7, 9)}},
       {},
       {}},
      {"wired without gateway, wireless with gateway",
       {{"eth0", true, false, Ip(192, 168, 10, 5)}, {"wlan0", true, false, Ip(10, 0, 0, 7)}},
       {{"wlan0", 0, 0x0100000A, kGatewayRoute, 0}, {"eth0", 0x000AA8C0, 0, RTF_UP, 0x00FFFFFF}},
       {"10.0.0.7", "192.168.10.5"}},
      {"several gateway interfaces keep discovery order",
       {{"a", true, false, Ip(10, 1, 0, 1)},
        {"b", true, false, Ip(10, 2, 0, 1)},
        {"c", true, false, Ip(10, 3, 0, 1)},
        {"b", true, false, Ip(10, 2, 0, 2)}},
       {{"c", 0, 1, kGatewayRoute, 0}, {"b", 0, 1, kGatewayRoute, 0}},
       {"10.2.0.1", "10.3.0.1", "10.2.0.2", "10.1.0.1"}},
      {"down interfaces and non-default or gateway-less routes",
       {{"down", false, false, Ip(10, 9, 9, 9)}, {"x", true, false, Ip(172, 16, 0, 1)},
        {"y", true, false, Ip(172, 17, 0, 1)}},
       {{"x", 0x0000000A, 1, kGatewayRoute, 0x000000FF}, {"y", 0, 0, RTF_UP, 0}, {"down", 0, 1, kGatewayRoute, 0}},
       {"172.16.0.1", "172.17.0.1"}},
      {"127/8 is skipped on any interface",
       {{"eth0", true, false, Ip(127, 5, 5, 5)}, {"eth0", true, false, Ip(255, 255, 255, 254)}},
       {},
       {"255.255.255.254"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OrderIPv4Addresses(c.addresses, c.routes), c.want);
  }
}

TEST(SysInfo, ParsesTheKernelRouteTable) {
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "garbage line\n"
      "eth0\tZZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  auto routes = ParseRouteTable(text);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].interfaceName, "wlan0");
  EXPECT_EQ(routes[0].destination, 0u);
  EXPECT_EQ(routes[0].gateway, 0x0100A8C0u);
  EXPECT_EQ(routes[0].flags, 3u);
  EXPECT_EQ(routes[1].mask, 0x00FFFFFFu);
}

TEST(SysInfo, DirectoryOfPath) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"RavoRemoteAgent", "."}, {"", "."}, {"/RavoRemoteAgent", "/"},
               {"/opt/ravo/RavoRemoteAgent", "/opt/ravo"}, {"/a b/c (deleted)", "/a b"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOfPath(c.path), c.dir) << c.path;
}

TEST(SysInfo, LiveQueries) {
  EXPECT_EQ(ModuleDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(IsProcessElevated(), ::geteuid() == 0);
  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(WindowsUserName(), pw->pw_name);
  std::string name = ComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (const std::string& a : ListIPv4Addresses()) {
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
    EXPECT_NE(a.rfind("169.254.", 0), 0u) << a;
  }
}

// In a private network namespace: a veth pair whose second end (listed
// first by the kernel) has no gateway, while the first end holds the
// default route; loopback and a link-local address are left out.
TEST(SysInfo, AddressListInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) _exit(2);
    const char* setup =
        "ip link set lo up && ip link add gw0 type veth peer name plain0 && "
        "ip link set gw0 up && ip link set plain0 up && "
        "ip addr add 10.77.1.2/24 dev gw0 && ip addr add 10.77.2.2/24 dev plain0 && "
        "ip addr add 169.254.3.3/16 dev plain0 && ip route add default via 10.77.1.1";
    if (std::system(setup) != 0) _exit(3);
    std::string out;
    for (const std::string& a : ListIPv4Addresses()) out += a + "\n";
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(4);
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "10.77.1.2\n10.77.2.2\n");
}

}  // namespace

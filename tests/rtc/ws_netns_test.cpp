// The server on all interfaces, inside a network namespace of its own so
// that nothing outside can reach it: how client addresses are reported.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include "rtc/ws_test_util.h"

namespace {

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

TEST(WebSocketServer, AllInterfacesReportsIpv4ClientsAsMappedAddresses) {
  // Threads made from here on (the library's) share the new namespace.
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a network namespace";
  rtc::WebSocketServerConfiguration config;
  config.port = 0;  // no bind address: every interface of the namespace
  rtc::WebSocketServer server(config);
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::WebSocket>> clients;
  server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
    std::lock_guard lock(mutex);
    clients.push_back(std::move(ws));
  });
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {{"ws://127.0.0.1:" + port + "/lan", "[::ffff:127.0.0.1]:"}, {"ws://[::1]:" + port + "/lan", "[::1]:"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    rtc::WebSocket ws;
    Recorder rec;
    rec.Attach(ws);
    ws.open(cases[i].url);
    ASSERT_TRUE(rec.WaitOpen()) << rec.FirstError();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return clients.size() > i;
    }));
    std::lock_guard lock(mutex);
    std::string address = clients[i]->remoteAddress().value_or("");
    EXPECT_TRUE(HasPortAfter(address, cases[i].prefix)) << address;
  }
}

}  // namespace

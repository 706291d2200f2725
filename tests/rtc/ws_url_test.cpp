#include <gtest/gtest.h>

#include "rtc/ws_url.hpp"

namespace {

using rtc::impl::ParseWsUrl;

TEST(WsUrl, WellFormed) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"ws://127.0.0.1:47800/lan", false, "127.0.0.1", 47800, "/lan", "127.0.0.1:47800"},
      {"wss://support.localhost:3219/ws/agent", true, "support.localhost", 3219, "/ws/agent",
       "support.localhost:3219"},
      {"ws://host", false, "host", 80, "/", "host"},
      {"WSS://Host:443?a=b", true, "Host", 443, "/?a=b", "Host"},
      {"ws://[fe80::1]:47800/lan", false, "fe80::1", 47800, "/lan", "[fe80::1]:47800"},
      {"ws://[::ffff:10.0.0.1]/", false, "::ffff:10.0.0.1", 80, "/", "[::ffff:10.0.0.1]"},
      {"ws://h/p?q=1#frag", false, "h", 80, "/p?q=1", "h"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto u = ParseWsUrl(k.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->secure, k.secure);
    EXPECT_EQ(u->host, k.host);
    EXPECT_EQ(u->port, k.port);
    EXPECT_EQ(u->target, k.target);
    EXPECT_EQ(u->hostHeader, k.hostHeader);
  }
}

TEST(WsUrl, Malformed) {
  for (const char* url : {"", "http://h/", "ws:/h", "ws://", "ws://:80/", "ws://h:/", "ws://h:0/", "ws://h:65536/",
                          "ws://h:12a/", "ws://[fe80::1/", "ws://[]/", "ws://[fe80::1]x/", "ws://[zz::1]/",
                          "ws://user@h/", "ws://h h/", "ws://h/a b", "ws://h/a\r\nX-Injected: 1"}) {
    EXPECT_FALSE(ParseWsUrl(url)) << url;
  }
}

}  // namespace

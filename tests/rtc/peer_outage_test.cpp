// Network outages under a running connection, inside a private network
// namespace: a break shorter than consent freshness (30 s) is survived and
// messages flow again; a lasting one ends the connection. Needs root (and
// nftables for the dropped-UDP cases).
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rtc/peer_helpers.hpp"
#include "support/shell.h"

using namespace peertest;

namespace {

using State = rtc::PeerConnection::State;

bool g_privateNetwork = false;
bool g_privateResolver = false;

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// A resolver of our own in the private mount namespace: DNS on 127.0.0.1,
// which the DNS test turns into a black hole.
bool UsePrivateResolver(const std::filesystem::path& dir) {
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  auto conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  return ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

struct Outage {
  const char* name;
  const char* cut;
  const char* restore;
};

const Outage kLinkDown{"link down", "ip link set lo down", "ip link set lo up"};
const Outage kDroppedUdp{"dropped udp",
                         "nft add table inet outage && "
                         "nft add chain inet outage out '{ type filter hook output priority 0; policy accept; }' && "
                         "nft add rule inet outage out meta l4proto udp drop",
                         "nft delete table inet outage"};

// One connection through one outage of `seconds`. Returns whether the
// connection was lost (a Disconnected, Failed or Closed state) and, when it
// was not, that messages sent during and after the break arrive in order.
bool Survives(const Outage& outage, int seconds) {
  rtc::PeerConnection a{LoopbackConfig()}, b{LoopbackConfig()};
  LinkPair(a, b);
  std::atomic<bool> lost{false};
  auto watch = [&lost](State s) {
    if (s == State::Disconnected || s == State::Failed || s == State::Closed) lost = true;
  };
  a.onStateChange(watch);
  b.onStateChange(watch);
  std::mutex m;
  std::shared_ptr<rtc::DataChannel> atB;
  Inbox inbox;
  b.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    inbox.Attach(*dc);
    std::lock_guard l(m);
    atB = dc;
  });
  auto ctrl = a.createDataChannel("ctrl");
  EXPECT_TRUE(WaitUntil([&] { return ctrl->isOpen() && inbox.Count() == 0 && atB; }, 20s));
  ctrl->send(std::string("before"));
  EXPECT_TRUE(WaitUntil([&] { return inbox.Count() == 1; }, 10s));

  EXPECT_TRUE(RunQuiet(outage.cut)) << outage.cut;
  int sent = 1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ctrl->isOpen()) {
      try {
        ctrl->send(std::to_string(sent));
        ++sent;
      } catch (const std::runtime_error&) {
      }
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(RunQuiet(outage.restore)) << outage.restore;
  if (lost) return false;
  // Back on the link: what was queued arrives, and new messages too.
  if (ctrl->isOpen()) ctrl->send(std::string("after"));
  bool flowing = WaitUntil([&] { return lost || inbox.Count() == static_cast<size_t>(sent) + 1; }, 30s);
  if (lost || !flowing) return false;
  std::lock_guard l(inbox.mutex);
  EXPECT_EQ(std::get<std::string>(inbox.messages.back()), "after");
  for (int n = 1; n < sent; ++n) EXPECT_EQ(std::get<std::string>(inbox.messages[n]), std::to_string(n));
  return true;
}

void CheckOutages(const Outage& outage) {
  for (int seconds : {3, 10}) {
    SCOPED_TRACE(std::string(outage.name) + " for " + std::to_string(seconds) + " s");
    auto t0 = std::chrono::steady_clock::now();
    bool survived = Survives(outage, seconds);
    EXPECT_TRUE(survived);
    std::printf("%s %d s: %s after %.1f s\n", outage.name, seconds, survived ? "messages flow again" : "connection lost",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // A lasting loss may end the connection; either way the test ends in time.
  bool survived = Survives(outage, 40);
  std::printf("%s 40 s: %s\n", outage.name, survived ? "survived" : "connection ended");
}

}  // namespace

TEST(PeerOutage, LinkDown) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs root for a network namespace";
  CheckOutages(kLinkDown);
}

TEST(PeerOutage, DroppedUdp) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs root for a network namespace";
  if (!RunQuiet("nft list tables")) GTEST_SKIP() << "needs nftables (nft)";
  CheckOutages(kDroppedUdp);
}

TEST(PeerNetwork, UnansweringDnsHoldsTheConnectionBackOnlyBriefly) {
  if (!g_privateNetwork || !g_privateResolver) GTEST_SKIP() << "needs root for network and mount namespaces";
  if (!RunQuiet("nft list tables")) GTEST_SKIP() << "needs nftables (nft)";
  ASSERT_TRUE(RunQuiet("nft add table inet dns && "
                       "nft add chain inet dns in '{ type filter hook input priority 0; policy accept; }' && "
                       "nft add rule inet dns in udp dport 53 drop && "
                       "nft add rule inet dns in tcp dport 53 drop"));
  std::mutex m;
  std::vector<std::string> warnings;
  rtc::InitLogger(rtc::LogLevel::Warning, [&](rtc::LogLevel, std::string line) {
    std::lock_guard l(m);
    warnings.push_back(std::move(line));
  });
  // Each name would cost 10 s and more one after the other; they are asked
  // side by side and given up after a bound. Past the first eight, servers
  // of one configuration are not used at all.
  rtc::Configuration config = LoopbackConfig();
  config.iceServers.emplace_back("stun.unanswered.test", 3478);
  config.iceServers.emplace_back("turn1.unanswered.test", 3478, "user", "secret");
  config.iceServers.emplace_back("turn2.unanswered.test", 3478, "user", "secret");
  for (int i = 0; i < 20; ++i) config.iceServers.emplace_back("stun" + std::to_string(i) + ".unanswered.test", 3478);
  {
    rtc::PeerConnection a{config}, b{LoopbackConfig()};
    LinkPair(a, b);
    std::vector<std::shared_ptr<rtc::DataChannel>> held;
    b.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
      std::lock_guard l(m);
      held.push_back(std::move(dc));
    });
    auto start = std::chrono::steady_clock::now();
    auto ctrl = a.createDataChannel("ctrl");
    EXPECT_TRUE(WaitUntil([&] { return ctrl->isOpen(); }, 8s));
    std::printf("open after %.1f s with an unanswering DNS\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  rtc::InitLogger(rtc::LogLevel::Info);
  RunQuiet("nft delete table inet dns");
  std::lock_guard l(m);
  auto logged = [&](const std::string& text) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("using the first 8 servers only"));
  EXPECT_TRUE(logged("cannot resolve turn server turn1.unanswered.test"));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any connection exists, so that the library's threads and
  // sockets live in the namespace; it goes away with the process.
  g_privateNetwork = EnterPrivateNetwork();
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path() / ("peer_outage_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir, ec);
  g_privateResolver = g_privateNetwork && UsePrivateResolver(dir);
  rtc::InitLogger(rtc::LogLevel::Info);  // why a connection ends, when it does
  int result = RUN_ALL_TESTS();
  rtc::Cleanup().wait();
  std::filesystem::remove_all(dir, ec);
  return result;
}

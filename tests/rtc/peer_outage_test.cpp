// Network outages under a running connection, inside a private network
// namespace: a break shorter than consent freshness (30 s) is survived and
// messages flow again; a lasting one ends the connection. Needs root (and
// nftables for the dropped-UDP cases).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "rtc/peer_helpers.hpp"

using namespace peertest;

namespace {

using State = rtc::PeerConnection::State;

bool g_privateNetwork = false;

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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

  EXPECT_TRUE(Shell(outage.cut)) << outage.cut;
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
  EXPECT_TRUE(Shell(outage.restore)) << outage.restore;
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
  if (!Shell("nft list tables")) GTEST_SKIP() << "needs nftables (nft)";
  CheckOutages(kDroppedUdp);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any connection exists, so that the library's threads and
  // sockets live in the namespace; it goes away with the process.
  g_privateNetwork = EnterPrivateNetwork();
  rtc::InitLogger(rtc::LogLevel::Info);  // why a connection ends, when it does
  int result = RUN_ALL_TESTS();
  rtc::Cleanup().wait();
  return result;
}

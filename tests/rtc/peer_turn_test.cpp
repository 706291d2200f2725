// ICE through a TURN relay: coturn on loopback, started by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>

#include "rtc/peer_helpers.hpp"

using namespace peertest;

namespace {

// Port 0 makes the kernel pick a free port, which getsockname reads back. The socket is closed
// before returning so that turnserver can bind the same number.
uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True once the server answers a STUN binding request.
bool StunAnswers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A bare STUN header with no attributes; the bytes 1 to 12 at the end are the transaction id.
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd p{fd, POLLIN, 0};
  // One ready descriptor means a reply came. A timeout gives 0 and an error -1, so both count as
  // no answer.
  bool ok = poll(&p, 1, 200) == 1;
  close(fd);
  return ok;
}

// Owns the server process and its temporary directory. The constructor returns even when the
// server did not come up, so check ready() before using port().
class Coturn {
 public:
  Coturn() {
    char tmpl[] = "/tmp/peer-turn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = FreeUdpPort();
    // Port 35000 gives 40000 + 15000 = 55000, so relays use 55000 to 55200. The base is at most
    // 59999, which keeps the upper end within 16 bits.
    uint16_t relayBase = static_cast<uint16_t>(40000 + (port_ % 20000));
    std::ofstream conf(dir_ + "/turnserver.conf");
    conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port_ << "\n"
         << "min-port=" << relayBase << "\nmax-port=" << relayBase + 200 << "\n"
         << "lt-cred-mech\nuser=" << kUser << ":" << kPassword << "\nrealm=peer.test\n"
         << "no-tls\nno-dtls\nno-tcp\nno-cli\nallow-loopback-peers\nno-tcp-relay\n"
         << "userdb=" << dir_ << "/turndb\npidfile=" << dir_ << "/turn.pid\n"
         << "log-file=" << dir_ << "/turn.log\nsimple-log\n";
    // Closing flushes the text to disk before the child can read it.
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      std::string c = dir_ + "/turnserver.conf";
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/turnserver", "turnserver", "-c", c.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process.
      _exit(127);
    }
    // Each try sends a fresh request, since one sent before the server listens is lost.
    ready_ = WaitUntil([&] { return StunAnswers(port_); }, 10s);
  }
  ~Coturn() {
    kill(pid_, SIGTERM);
    // With WNOHANG, waitpid gives 0 while the server runs and its pid once reaped. After five
    // seconds SIGKILL follows, with a blocking wait so no zombie remains.
    bool exited = WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "relay-secret";

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

TEST(PeerTurn, RelayOnlyConnectionCarriesData) {
  // Declared first and so destroyed last: the relay outlives the connection that uses it.
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << "turnserver did not start";
  rtc::Configuration config = LoopbackConfig();
  config.iceServers.emplace_back("127.0.0.1", turn.port(), Coturn::kUser, Coturn::kPassword);
  config.iceTransportPolicy = rtc::TransportPolicy::Relay;
  rtc::PeerConnection pc(config);
  std::mutex mutex;
  std::vector<std::string> candidates;
  NodePeer node("answer");
  node.Link(pc);
  // Record what we hand out, then forward it as Link does.
  pc.onLocalCandidate([&](rtc::Candidate c) {
    {
      std::lock_guard lock(mutex);
      candidates.push_back(c.candidate());
    }
    node.Send({{"type", "candidate"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
  });
  auto dc = pc.createDataChannel("file");
  Inbox inbox;
  inbox.Attach(*dc);
  ASSERT_TRUE(WaitUntil([&] { return dc->isOpen(); }, 30s));
  {
    std::lock_guard lock(mutex);
    // Without this check, the loop below would pass on an empty list.
    ASSERT_FALSE(candidates.empty());
    for (auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  for (int n = 0; n < 8; ++n) dc->send(Pattern(n, 65536));
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == 8; }, 30s));
  std::lock_guard lock(inbox.mutex);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(std::get<rtc::binary>(inbox.messages[n]), Pattern(n, 65536));
  // The candidate callback refers to mutex, candidates and node, which are declared after pc and
  // destroyed before it, so it must be gone by then.
  pc.resetCallbacks();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  rtc::Cleanup().wait();
  return result;
}

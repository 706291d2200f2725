// The socket layer (server/net.cpp) against peers that misbehave: stall,
// drop in the middle of a write, read slowly. A scripted hub stands in for
// the protocol, so each case shows one fault of the sockets alone.
#include <utility>  // before asio: Boost 1.74 with C++20 needs std::exchange

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server/net.h"
#include "server/peer.h"
#include "server/static_files.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Keeps the peers; the test drives them.
struct ScriptHub : Connections {
  Id AddAgent(std::shared_ptr<Peer> peer) override { return Add(std::move(peer)); }
  Id AddTechnician(std::shared_ptr<Peer> peer) override { return Add(std::move(peer)); }
  void OnText(Id id, std::string_view text) override {
    std::lock_guard lock(mutex);
    texts[id].emplace_back(text);
  }
  std::shared_ptr<Peer> OnBinary(Id, std::shared_ptr<const std::string>) override { return nullptr; }
  void OnClosed(Id id) override {
    std::lock_guard lock(mutex);
    peers.erase(id);
    closed.insert(id);
  }
  void Tick() override {}
  void Shutdown() override {
    std::lock_guard lock(mutex);
    for (auto& [id, p] : peers) p->Close();
  }
  bool Empty() override {
    std::lock_guard lock(mutex);
    return peers.empty();
  }

  Id Add(std::shared_ptr<Peer> peer) {
    std::lock_guard lock(mutex);
    Id id = next++;
    peers[id] = std::move(peer);
    return id;
  }
  std::shared_ptr<Peer> PeerOf(Id id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }
  bool Closed(Id id) {
    std::lock_guard lock(mutex);
    return closed.count(id) > 0;
  }
  Id Count() {
    std::lock_guard lock(mutex);
    return next - 1;
  }
  size_t ClosedCount() {
    std::lock_guard lock(mutex);
    return closed.size();
  }

  std::mutex mutex;
  Id next = 1;
  std::map<Id, std::shared_ptr<Peer>> peers;
  std::set<Id> closed;
  std::map<Id, std::vector<std::string>> texts;
};

// A blocking client of its own io_context: each test reads (or not) as the
// peer it plays.
struct Client {
  Client() : tls(ssl::context::tls_client), ws(ioc, tls) { tls.set_verify_mode(ssl::verify_none); }
  bool Open(uint16_t port, const std::string& path = "/ws/tech") {
    error_code ec;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (!ec) ws.handshake("localhost", path, ec);
    return !ec;
  }
  // Small receive buffer: a peer that stops reading stops the server soon.
  void ShrinkReceiveBuffer() {
    int n = 4096;
    setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  }
  // Drops the connection with a reset, whatever is in flight.
  void Reset() {
    linger l{1, 0};
    setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
  // The next frame's text; empty with `ec` set once the socket has closed.
  std::string Read(error_code& ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
  }

  net::io_context ioc;
  ssl::context tls;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws;
};

class NetTest : public testing::Test {
 public:
  void SetUp() override {
    if (!certs) GTEST_SKIP() << "the openssl tool is needed for test certificates";
    config.listen = "127.0.0.1";
    config.port = 0;
    config.certFile = certs->serverCertFile;
    config.keyFile = certs->serverKeyFile;
    config.sendQueueBytes = 1u << 20;
    config.closeGraceMs = 300;
    config.connectionsPerMinute = 100000;
    config.connectionBurst = 100000;
  }
  void Start() {
    server = std::make_unique<Server>(config, hub, files);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    runner = std::thread([this] { server->Run(false); });
  }
  void TearDown() override {
    if (!server) return;
    server->Stop();
    runner.join();
    server.reset();
  }
  // The id the hub gave the newest peer, once it is there.
  Connections::Id NewestPeer(size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return hub.Count() >= count; }, 5s));
    return hub.Count();
  }

  ScopedTestCerts certs;
  ServerConfig config;
  ScriptHub hub;
  StaticFiles files{""};
  std::unique_ptr<Server> server;
  std::thread runner;
};

// A socket that goes away while a large write is in flight, with more
// queued behind it: the write's buffer must outlive the teardown (this
// crashed the server), and the server serves on.
TEST_F(NetTest, PeerDroppingMidWriteLeavesTheServerServing) {
  config.sendQueueBytes = 64u << 20;
  Start();
  const std::string big(4u << 20, 'x');
  for (int round = 0; round < 8; ++round) {
    Client c;
    ASSERT_TRUE(c.Open(server->Port()));
    c.ShrinkReceiveBuffer();
    auto id = NewestPeer(round + 1);
    auto peer = hub.PeerOf(id);
    ASSERT_TRUE(peer);
    peer->SendText(big);
    for (int i = 0; i < 4; ++i) peer->SendText(std::string(1000, 'y'));
    std::this_thread::sleep_for(20ms);
    c.Reset();
    EXPECT_TRUE(WaitUntil([&] { return hub.Closed(id); }, 5s)) << "round " << round;
  }
  Client last;
  ASSERT_TRUE(last.Open(server->Port()));
  auto id = NewestPeer(9);
  hub.PeerOf(id)->SendText("still here");
  error_code ec;
  EXPECT_EQ(last.Read(ec), "still here");
}

// A peer that reads nothing: its queue grows to the bound, then it is closed
// (and cut, since not even the close frame gets out); what waits for it
// never passes the bound by more than one frame.
TEST_F(NetTest, StalledPeerIsClosedAtItsBound) {
  Start();
  Client c;
  ASSERT_TRUE(c.Open(server->Port()));
  c.ShrinkReceiveBuffer();
  auto id = NewestPeer(1);
  auto peer = hub.PeerOf(id);
  const std::string frame(64 * 1024, 'z');
  size_t most = 0;
  for (int i = 0; i < 400 && !hub.Closed(id); ++i) {
    peer->SendText(frame);
    most = std::max(most, peer->QueuedBytes());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return hub.Closed(id); }, 5s));
  EXPECT_LE(most, config.sendQueueBytes + 2 * frame.size());
  EXPECT_TRUE(WaitUntil([&] { return peer->QueuedBytes() == 0; }, 5s)) << peer->QueuedBytes();
}

// A slow reader that keeps up on average gets every frame in order; of a
// run of snapshots only the latest still waiting is sent; a normal close
// comes after the queue.
TEST_F(NetTest, SlowReaderGetsEverythingInOrderAndTheLatestSnapshot) {
  Start();
  Client c;
  ASSERT_TRUE(c.Open(server->Port()));
  auto id = NewestPeer(1);
  auto peer = hub.PeerOf(id);
  const std::string pad(8000, '.');
  for (int i = 0; i < 100; ++i) {
    peer->SendText("t" + std::to_string(i) + pad);
    peer->SendSnapshot(std::make_shared<const std::string>("s" + std::to_string(i) + pad));
  }
  peer->Close();
  int nextText = 0, lastSnapshot = -1, snapshots = 0;
  for (int n = 0; n < 300; ++n) {
    error_code ec;
    std::string m = c.Read(ec);
    if (ec) {
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(c.ws.reason().code, websocket::close_code::normal);
      break;
    }
    int k = std::stoi(m.substr(1));
    if (m[0] == 't') {
      EXPECT_EQ(k, nextText++);
    } else {
      EXPECT_GT(k, lastSnapshot);
      lastSnapshot = k;
      ++snapshots;
    }
    if (n % 10 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(nextText, 100);
  EXPECT_EQ(lastSnapshot, 99);
  EXPECT_LT(snapshots, 100);
}

// A policy close reaches the peer with its code and reason, past whatever
// was still queued.
TEST_F(NetTest, PolicyCloseCarriesCodeAndReason) {
  Start();
  Client c;
  ASSERT_TRUE(c.Open(server->Port()));
  auto peer = hub.PeerOf(NewestPeer(1));
  peer->Close(CloseCode::kPolicy, "too-many-errors");
  error_code ec;
  for (int i = 0; i < 10 && !ec; ++i) c.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(static_cast<int>(c.ws.reason().code), 1008);
  EXPECT_EQ(std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size()), "too-many-errors");
}

// Out of descriptors the server waits instead of spinning on accept, and
// takes connections again once one is free.
TEST_F(NetTest, OutOfDescriptorsStopsAcceptingWithoutSpinning) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  Start();
  // Room for a few connections above what is open now.
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++open;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open + 12);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<tcp::socket>> held;
  net::io_context ioc;
  for (int i = 0; i < 12; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    error_code ec;
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->Port()), ec);
    if (ec) break;
    held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(200ms);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  auto cpuMs = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  const double busy = cpuMs(after) - cpuMs(before);
  held.clear();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(busy, 300.0) << "milliseconds of CPU in one second at the descriptor limit";
  Client c;
  EXPECT_TRUE(WaitUntil([&] { return c.Open(server->Port()); }, 5s, {}, 200ms));
}

}  // namespace

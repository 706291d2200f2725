// Load on the built support server, over loopback TLS:
//   server_bench load [agents]          agents connected and registered at once:
//                                       hello->code median and p99, server memory per connection
//   server_bench relay [sessions] [MiB] [threads]  relay sessions forwarding at full speed against a plain
//                                       TCP forward of the same bytes (ratio)
// Bounded: every phase gives up after a time limit.
#include <utility>  // before asio: Boost 1.74 with C++20 needs std::exchange

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "server/server_process.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "support_server/support_server.h"

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Polls slowly, so the benchmark's own polling stays out of the figures.
bool WaitSeconds(const std::function<bool()>& done, int seconds) {
  return WaitUntil(done, std::chrono::seconds(seconds), {}, std::chrono::milliseconds(20));
}

// One WebSocket client of the server: connects from `local`, then runs
// `onOpen`; every text frame goes to `onText`, binary ones are counted.
struct Client : std::enable_shared_from_this<Client> {
  Client(net::io_context& ioc, ssl::context& tls) : ws(net::make_strand(ioc), tls) {}

  void Start(const tcp::endpoint& server, const net::ip::address& local, const std::string& path) {
    auto& sock = beast::get_lowest_layer(ws).socket();
    error_code ec;
    sock.open(tcp::v4(), ec);
    sock.bind(tcp::endpoint(local, 0), ec);
    if (ec) return Fail();
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(ws).async_connect(server, [self = shared_from_this(), path](error_code ec) {
      if (ec) return self->Fail();
      self->ws.next_layer().async_handshake(ssl::stream_base::client, [self, path](error_code ec) {
        if (ec) return self->Fail();
        beast::get_lowest_layer(self->ws).expires_never();
        self->ws.async_handshake("localhost", path, [self](error_code ec) {
          if (ec) return self->Fail();
          self->open = true;
          if (self->onOpen) self->onOpen(*self);
          self->Read();
        });
      });
    });
  }
  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Fail();
      if (self->ws.got_text()) {
        json m = json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
        self->buffer.consume(n);
        if (self->onText) self->onText(*self, m);
      } else {
        self->received += n;
        self->buffer.consume(n);
      }
      self->Read();
    });
  }
  // Sends from the client's strand, one write at a time.
  void Send(std::string text, bool binary = false) {
    net::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text), binary]() mutable {
      self->outbox.emplace_back(binary, std::move(text));
      if (self->outbox.size() == 1) self->Write();
    });
  }
  void Write() {
    ws.binary(outbox.front().first);
    ws.async_write(net::buffer(outbox.front().second), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Fail();
      self->outbox.erase(self->outbox.begin());
      if (self->onSent) self->onSent(*self);
      if (!self->outbox.empty()) self->Write();
    });
  }
  void Fail() { failed = true; }
  void Close() {
    net::post(ws.get_executor(), [self = shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::vector<std::pair<bool, std::string>> outbox;
  std::function<void(Client&)> onOpen, onSent;
  std::function<void(Client&, const json&)> onText;
  std::atomic<bool> open{false}, failed{false};
  std::atomic<size_t> received{0};
  // Per-client state of the scenarios.
  Clock::time_point helloAt;
  double latencyMs = -1;
  std::string code, password;
  std::atomic<bool> ready{false};
};

// Source addresses 127.0.0.2 ... so that per-address limits stay realistic.
net::ip::address Local(size_t i) { return net::ip::make_address_v4(0x7f000002u + static_cast<uint32_t>(i % 250)); }

const json kHello = {{"type", "hello"},      {"clinicId", "BENCH"},     {"clinicName", "بار"},
                     {"machineName", "PC"},  {"windowsUser", "u"},      {"agentVersion", "0.2.0"},
                     {"mouse", true},        {"keyboard", true},        {"admin", false}};

struct Rig {
  std::optional<TestCerts> certs = MakeTestCerts();
  ServerProcess server;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  std::vector<std::thread> threads;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  bool Start(const std::string& extra, int clientThreads) {
    if (!certs || !server.Start(certs->serverCertFile, certs->serverKeyFile, extra, {}, "127.0.0.1")) return false;
    tls.set_verify_mode(ssl::verify_peer);
    tls.add_certificate_authority(net::buffer(certs->caPem));
    work.emplace(ioc.get_executor());
    for (int i = 0; i < clientThreads; ++i) threads.emplace_back([this] { ioc.run(); });
    return true;
  }
  tcp::endpoint Endpoint() const { return {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())}; }
  ~Rig() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    server.Stop();
    if (certs) RemoveTestCerts(*certs);
  }
};

int Load(size_t agents) {
  Rig rig;
  if (!rig.Start("max_connections_per_address = 1000\nconnections_per_minute = 100000\nconnection_burst = 100000\n"
                 "threads = 2\n",
                 2)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rssBefore = ResidentKiB(rig.server.Pid());
  std::vector<std::shared_ptr<Client>> clients;
  std::atomic<size_t> registered{0};
  const std::string hello = kHello.dump();
  auto start = Clock::now();
  for (size_t i = 0; i < agents; ++i) {
    auto c = std::make_shared<Client>(rig.ioc, rig.tls);
    c->onOpen = [&hello](Client& self) {
      self.helloAt = Clock::now();
      self.Send(hello);
    };
    c->onText = [&registered](Client& self, const json& m) {
      if (m.value("type", "") == "code" && self.latencyMs < 0) {
        self.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - self.helloAt).count();
        ++registered;
      }
    };
    c->Start(rig.Endpoint(), Local(i), "/ws/agent");
    clients.push_back(c);
  }
  bool all = WaitSeconds([&] { return registered.load() == agents; }, 120);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssAfter = ResidentKiB(rig.server.Pid());
  std::vector<double> lat;
  size_t failed = 0;
  for (auto& c : clients) {
    if (c->latencyMs >= 0) lat.push_back(c->latencyMs);
    failed += c->failed;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  std::printf("load: %zu of %zu agents registered in %.2f s (%zu failed)%s\n", lat.size(), agents, seconds, failed,
              all ? "" : " -- gave up after 120 s");
  std::printf("load: hello->code median %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99),
              lat.empty() ? 0.0 : lat.back());
  std::printf("load: server resident memory %ld KiB idle, %ld KiB with all connected: %.1f KiB per connection\n",
              rssBefore, rssAfter, agents ? double(rssAfter - rssBefore) / double(agents) : 0.0);
  for (auto& c : clients) c->Close();
  return all ? 0 : 1;
}

// The reference: a plain TCP forward. Each connection first sends a 4-byte
// session number; the first two with the same number are joined.
class TcpForward {
 public:
  explicit TcpForward(int threads) : acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
  }
  ~TcpForward() {
    ioc.stop();
    for (auto& t : pool) t.join();
  }
  uint16_t Port() const { return acceptor.local_endpoint().port(); }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    uint32_t id = 0;
    std::shared_ptr<Conn> peer;
    std::vector<char> buf = std::vector<char>(65536);
  };
  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Conn>(std::move(s));
      net::async_read(c->socket, net::buffer(&c->id, 4), [this, c](error_code ec, size_t) {
        if (ec) return;
        std::lock_guard lock(mutex);
        auto it = waiting.find(c->id);
        if (it == waiting.end()) {
          waiting[c->id] = c;
          return;
        }
        auto other = it->second;
        waiting.erase(it);
        c->peer = other;
        other->peer = c;
        Pipe(c);
        Pipe(other);
      });
      Accept();
    });
  }
  static void Pipe(std::shared_ptr<Conn> from) {
    from->socket.async_read_some(net::buffer(from->buf), [from](error_code ec, size_t n) {
      if (ec) {
        error_code ignored;
        from->peer->socket.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      net::async_write(from->peer->socket, net::buffer(from->buf.data(), n), [from](error_code ec, size_t) {
        if (!ec) Pipe(from);
      });
    });
  }
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> pool;
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Conn>> waiting;
};

// Plain TCP: `sessions` pairs, each sending `bytes` one way in 16 KiB writes.
double TcpForwardSeconds(size_t sessions, size_t bytes, int threads) {
  TcpForward fwd(threads);
  net::io_context ioc;
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<tcp::socket>> senders, receivers;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), fwd.Port());
  for (uint32_t i = 0; i < sessions; ++i) {
    for (int side = 0; side < 2; ++side) {
      auto s = std::make_unique<tcp::socket>(ioc);
      s->connect(ep);
      s->set_option(tcp::no_delay(true));
      net::write(*s, net::buffer(&i, 4));
      (side == 0 ? senders : receivers).push_back(std::move(s));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<size_t> done{0};
  const std::string chunk(16384, 'x');
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (size_t i = 0; i < sessions; ++i) {
    workers.emplace_back([&, i] {
      for (size_t sent = 0; sent < bytes; sent += chunk.size()) net::write(*senders[i], net::buffer(chunk));
    });
    workers.emplace_back([&, i] {
      std::vector<char> buf(65536);
      size_t got = 0;
      error_code ec;
      while (got < bytes && !ec) got += receivers[i]->read_some(net::buffer(buf), ec);
      ++done;
    });
  }
  for (auto& w : workers) w.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return done == sessions ? s : -1;
}

int Relay(size_t sessions, size_t mib, int serverThreads) {
  Rig rig;
  if (!rig.Start("max_connections_per_address = 1000\nconnections_per_minute = 100000\nconnection_burst = 100000\n"
                 "threads = " + std::to_string(serverThreads) + "\n",
                 4)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const size_t bytes = mib << 20;
  std::vector<std::shared_ptr<Client>> agents, techs;
  std::atomic<size_t> codes{0}, logins{0}, relayed{0};
  for (size_t i = 0; i < sessions; ++i) {
    auto a = std::make_shared<Client>(rig.ioc, rig.tls);
    json hello = kHello;
    hello["machineName"] = "PC" + std::to_string(i);
    a->onOpen = [text = hello.dump()](Client& self) { self.Send(text); };
    a->onText = [&](Client& self, const json& m) {
      std::string type = m.value("type", "");
      if (type == "code") {
        self.code = m["code"];
        self.password = m["password"];
        ++codes;
      } else if (type == "connect-request") {
        self.Send(json{{"type", "consent"}, {"accepted", true}}.dump());
        self.Send(json{{"type", "relay-key"}, {"key", std::string(87, 'A') + "="}}.dump());
      } else if (type == "relay-key") {
        self.ready = true;
        ++relayed;
      }
    };
    a->Start(rig.Endpoint(), Local(i), "/ws/agent");
    agents.push_back(a);
    auto t = std::make_shared<Client>(rig.ioc, rig.tls);
    t->onOpen = [](Client& self) {
      self.Send(json{{"type", "login"}, {"name", "sara"}, {"password", ServerProcess::kSaraPassword}}.dump());
    };
    t->onText = [&](Client& self, const json& m) {
      std::string type = m.value("type", "");
      if (type == "login-ok") ++logins;
      if (type == "relay-key") self.Send(json{{"type", "relay-key"}, {"key", std::string(87, 'B') + "="}}.dump());
    };
    t->Start(rig.Endpoint(), Local(i + 125), "/ws/tech");
    techs.push_back(t);
  }
  if (!WaitSeconds([&] { return codes == sessions && logins == sessions; }, 120)) {
    std::fprintf(stderr, "relay: only %zu codes, %zu logins\n", codes.load(), logins.load());
    return 1;
  }
  for (size_t i = 0; i < sessions; ++i)
    techs[i]->Send(json{{"type", "connect"}, {"code", agents[i]->code}, {"password", agents[i]->password}}.dump());
  if (!WaitSeconds([&] { return relayed == sessions; }, 60)) {
    std::fprintf(stderr, "relay: only %zu sessions relayed\n", relayed.load());
    return 1;
  }
  // Each agent keeps 8 frames of 16 KiB in flight until its share is out.
  const std::string frame(16384, 'r');
  const size_t frames = bytes / frame.size();
  auto start = Clock::now();
  for (auto& a : agents) {
    auto sent = std::make_shared<size_t>(0);
    a->onSent = [sent, frames, &frame](Client& self) {
      if (++*sent + 7 < frames) self.Send(frame, true);
    };
    for (int k = 0; k < 8; ++k) a->Send(frame, true);
  }
  bool all = WaitSeconds(
      [&] {
        for (auto& t : techs)
          if (t->received < frames * frame.size()) return false;
        return true;
      },
      120);
  double serverSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : agents) c->Close();
  for (auto& c : techs) c->Close();
  if (!all) {
    std::fprintf(stderr, "relay: the frames did not all arrive within 120 s\n");
    return 1;
  }
  double tcpSeconds = TcpForwardSeconds(sessions, frames * frame.size(), serverThreads);
  const double total = double(sessions * frames * frame.size()) / 1048576.0;
  std::printf("relay: %zu sessions x %zu MiB: server %.1f MiB/s (TLS both legs), plain TCP forward %.1f MiB/s\n",
              sessions, mib, total / serverSeconds, tcpSeconds > 0 ? total / tcpSeconds : 0.0);
  std::printf("relay: ratio server/TCP forward %.2f\n", tcpSeconds > 0 ? tcpSeconds / serverSeconds : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "load";
  if (mode == "load") return Load(argc > 2 ? std::stoul(argv[2]) : 5000);
  if (mode == "relay")
    return Relay(argc > 2 ? std::stoul(argv[2]) : 100, argc > 3 ? std::stoul(argv[3]) : 16,
                 argc > 4 ? std::stoi(argv[4]) : 2);
  std::fprintf(stderr, "usage: server_bench load [agents] | relay [sessions] [MiB] [server threads]\n");
  return 2;
}

// Load on the built support server, over loopback TLS:
//   server_bench load [agents] [rate]   agents connected and registered (at once, or `rate` a second):
//                                       hello->code median and p99, server memory per connection
//   server_bench watch [techs] [agents]  technicians watching while agents file requests: time until
//                                       every technician sees a new request
//   server_bench abuse [seconds]        a technician that stops reading, junk requests, parallel wrong
//                                       logins: server memory, a real request and a real login meanwhile
//   server_bench relay [sessions] [MiB] [threads]  relay sessions forwarding at full speed against a plain
//                                       TCP forward of the same bytes (ratio)
// Bounded: every phase gives up after a time limit.
#include <utility>  // before asio: Boost 1.74 with C++20 needs std::exchange

#include <signal.h>
#include <sys/resource.h>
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
          if (!self->stall) self->Read();
        });
      });
    });
  }
  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Fail();
      if (self->ws.got_text() && self->onRaw) {
        std::string text = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(n);
        self->onRaw(*self, text);
      } else if (self->ws.got_text()) {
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
  std::function<void(Client&, const std::string&)> onRaw;  // text frames unparsed, instead of onText
  bool stall = false;                                      // never reads: a console that hangs
  std::atomic<bool> open{false}, failed{false};
  std::atomic<size_t> received{0};
  // Per-client state of the scenarios.
  Clock::time_point helloAt;
  double latencyMs = -1;
  std::string code, password;
  std::atomic<bool> ready{false};
};

const json kHello = {{"type", "hello"},      {"clinicId", "BENCH"},     {"clinicName", "بار"},
                     {"machineName", "PC"},  {"windowsUser", "u"},      {"agentVersion", "0.2.0"},
                     {"mouse", true},        {"keyboard", true},        {"admin", false}};

// Source addresses 127.0.0.2 ... so that per-address limits stay realistic.
net::ip::address Local(size_t i) { return net::ip::make_address_v4(0x7f000002u + static_cast<uint32_t>(i % 250)); }
// Spread over 127.1.0.0/16: 1,000 addresses, so that 50,000 agents stay
// within the default limits per address (200 open, a burst of 120 new).
net::ip::address Spread(size_t i) { return net::ip::make_address_v4(0x7f010001u + static_cast<uint32_t>(i % 1000)); }

json HelloOf(size_t i, const std::string& clinic) {
  json h = kHello;
  h["clinicId"] = clinic;
  h["machineName"] = "PC-" + std::to_string(i);
  return h;
}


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

// `rate` new agents a second (0: all at once, a reconnection storm).
int Load(size_t agents, size_t rate) {
  Rig rig;
  // The server's default limits per address: the agents come from 1,000.
  if (!rig.Start("threads = 2\n", 2)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rssBefore = ResidentKiB(rig.server.Pid());
  std::vector<std::shared_ptr<Client>> clients;
  std::atomic<size_t> registered{0};
  auto start = Clock::now();
  for (size_t i = 0; i < agents; ++i) {
    auto c = std::make_shared<Client>(rig.ioc, rig.tls);
    c->onOpen = [hello = HelloOf(i, "BENCH-" + std::to_string(i % 5000)).dump()](Client& self) {
      self.helloAt = Clock::now();
      self.Send(hello);
    };
    c->onText = [&registered](Client& self, const json& m) {
      if (m.value("type", "") == "code" && self.latencyMs < 0) {
        self.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - self.helloAt).count();
        ++registered;
      }
    };
    c->Start(rig.Endpoint(), Spread(i), "/ws/agent");
    clients.push_back(c);
    if (rate)
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t((i + 1) * 1e6 / double(rate))));
    else if (i % 1000 == 999)  // within each address's burst of new connections per minute
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  if (!all) {
    auto lines = rig.server.Log().Lines();
    for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "server: %s\n", lines[i].c_str());
  }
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

// ---- many technicians watching, and the abuse flows

std::string LoginText(bool reza = false) {
  return json{{"type", "login"},
              {"name", reza ? "reza" : "sara"},
              {"password", reza ? "reza-password-2" : ServerProcess::kSaraPassword}}
      .dump();
}

// A logged-in technician; `seen` gets each text frame unparsed.
std::shared_ptr<Client> Technician(Rig& rig, const net::ip::address& from, std::atomic<size_t>& loggedIn,
                                   std::function<void(const std::string&)> seen = {}, bool stall = false,
                                   bool reza = false) {
  auto c = std::make_shared<Client>(rig.ioc, rig.tls);
  c->stall = stall;
  c->onOpen = [reza](Client& self) { self.Send(LoginText(reza)); };
  c->onRaw = [&loggedIn, seen](Client& self, const std::string& text) {
    if (!self.ready && text.find("\"login-ok\"") != std::string::npos) {
      self.ready = true;
      ++loggedIn;
    }
    if (seen) seen(text);
  };
  if (stall) ++loggedIn;  // it never hears the answer
  c->Start(rig.Endpoint(), from, "/ws/tech");
  return c;
}

// An agent with its code; `Send` then files requests.
std::shared_ptr<Client> Agent(Rig& rig, const net::ip::address& from, json hello, std::atomic<size_t>& ready) {
  auto c = std::make_shared<Client>(rig.ioc, rig.tls);
  c->onOpen = [hello = hello.dump()](Client& self) { self.Send(hello); };
  c->onText = [&ready](Client& self, const json& m) {
    if (m.value("type", "") == "code" && !self.ready) {
      self.ready = true;
      ++ready;
    }
  };
  c->Start(rig.Endpoint(), from, "/ws/agent");
  return c;
}

std::string RequestText(const std::string& problem) {
  return json{{"type", "request"}, {"problem", problem}, {"mouse", true}, {"keyboard", true}, {"admin", false}}.dump();
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

// `techs` technicians watch while `agents` agents file requests; then, one
// at a time, probe requests: the time until every technician has seen each.
int Watch(size_t techs, size_t agents) {
  Rig rig;
  if (!rig.Start("threads = 2\n", 4)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  constexpr size_t kProbes = 50;
  std::vector<std::unique_ptr<std::atomic<size_t>>> sawProbe;
  for (size_t k = 0; k < kProbes; ++k) sawProbe.push_back(std::make_unique<std::atomic<size_t>>(0));
  std::atomic<size_t> loggedIn{0}, ready{0};
  std::vector<std::shared_ptr<Client>> tc, ac, probes;
  for (size_t i = 0; i < techs; ++i) {
    auto seenUpTo = std::make_shared<size_t>(0);  // probes this one has seen (its strand only)
    tc.push_back(Technician(rig, Local(i), loggedIn, [&sawProbe, seenUpTo](const std::string& text) {
      while (*seenUpTo < kProbes && text.find("PROBE-" + std::to_string(*seenUpTo) + "\"") != std::string::npos)
        ++*sawProbe[(*seenUpTo)++];
    }));
  }
  if (!WaitSeconds([&] { return loggedIn.load() == techs; }, 120)) {
    std::fprintf(stderr, "watch: only %zu of %zu technicians logged in\n", loggedIn.load(), techs);
    return 1;
  }
  // 250 clinics of up to 20 requests each (the per-clinic cap).
  for (size_t i = 0; i < agents; ++i) ac.push_back(Agent(rig, Spread(i), HelloOf(i, "W-" + std::to_string(i % 250)), ready));
  for (size_t k = 0; k < kProbes; ++k) {
    // A clinic each: every probe is its clinic's oldest, so it is shown.
    json h = HelloOf(k, "PROBE-CLINIC-" + std::to_string(k));
    h["machineName"] = "PROBE-" + std::to_string(k);
    probes.push_back(Agent(rig, Spread(agents + k), h, ready));
  }
  if (!WaitSeconds([&] { return ready.load() == agents + kProbes; }, 120)) {
    std::fprintf(stderr, "watch: only %zu agents registered\n", ready.load());
    return 1;
  }
  auto fileStart = Clock::now();
  for (auto& a : ac) a->Send(RequestText("چاپگر کار نمی‌کند"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss = ResidentKiB(rig.server.Pid());
  std::vector<double> lat;
  for (size_t k = 0; k < kProbes; ++k) {
    auto t0 = Clock::now();
    probes[k]->Send(RequestText("probe"));
    if (!WaitUntil([&] { return sawProbe[k]->load() == techs; }, std::chrono::seconds(10), {},
                   std::chrono::milliseconds(1)))
      break;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("watch: %zu technicians, %zu agents filed in %.1f s; server %ld KiB\n", techs, agents,
              std::chrono::duration<double>(Clock::now() - fileStart).count(), rss);
  std::printf("watch: a new request seen by every technician: median %.1f ms, p99 %.1f ms, max %.1f ms (%zu of %zu probes)\n",
              Pct(lat, 0.5), Pct(lat, 0.99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()), lat.size(),
              kProbes);
  for (auto& c : tc) c->Close();
  for (auto& c : ac) c->Close();
  for (auto& c : probes) c->Close();
  return lat.size() == kProbes ? 0 : 1;
}

// The abuse flows for `seconds`: a technician that stops reading, 150 agents
// re-filing 4 kB requests twice a second from five addresses, 100 wrong
// logins for one name at once from one address every 5 s; meanwhile, each
// second, a real request (until a reading technician sees it) and a real
// login of another technician.
int Abuse(int seconds) {
  Rig rig;
  if (!rig.Start("threads = 2\n", 4)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::atomic<size_t> loggedIn{0}, ready{0};
  std::atomic<int> wantProbe{-1};
  std::atomic<int64_t> sawAtUs{0};
  auto reader = Technician(rig, Local(1), loggedIn, [&](const std::string& text) {
    int k = wantProbe.load();
    if (k >= 0 && text.find("REAL-" + std::to_string(k) + "\"") != std::string::npos && !sawAtUs.load())
      sawAtUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  });
  auto stalled = Technician(rig, Local(2), loggedIn, {}, true);
  std::vector<std::shared_ptr<Client>> junk, real, wrong;
  for (size_t i = 0; i < 150; ++i)
    junk.push_back(Agent(rig, Local(10 + i % 5), HelloOf(i, "JUNK-" + std::to_string(i % 5)), ready));
  for (int k = 0; k < seconds; ++k) {
    json h = HelloOf(k, "REAL");
    h["machineName"] = "REAL-" + std::to_string(k);
    real.push_back(Agent(rig, Local(100 + k), h, ready));
  }
  if (!WaitSeconds([&] { return ready.load() == 150 + size_t(seconds) && loggedIn.load() == 2; }, 60)) {
    std::fprintf(stderr, "abuse: setup incomplete (%zu agents, %zu technicians)\n", ready.load(), loggedIn.load());
    return 1;
  }
  const long rssStart = ResidentKiB(rig.server.Pid());
  const std::string problem(4000, 'j');
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      for (auto& a : junk) a->Send(RequestText(problem));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::vector<double> requestMs, loginMs;
  long rssMax = rssStart;
  for (int k = 0; k < seconds; ++k) {
    if (k % 5 == 0)
      for (int i = 0; i < 100; ++i) {
        auto c = std::make_shared<Client>(rig.ioc, rig.tls);
        c->onOpen = [](Client& self) {
          self.Send(json{{"type", "login"}, {"name", "sara"}, {"password", "wrong"}}.dump());
        };
        c->Start(rig.Endpoint(), Local(60), "/ws/tech");
        wrong.push_back(c);
      }
    auto t0 = Clock::now();
    sawAtUs = 0;
    wantProbe = k;
    real[k]->Send(RequestText("a real one"));
    std::atomic<size_t> realLogin{0};
    // Another technician's: the attacked name itself is slowed on purpose.
    auto login = Technician(rig, Local(200 + k), realLogin, {}, false, true);
    bool seen = WaitUntil([&] { return sawAtUs.load() != 0; }, std::chrono::seconds(5), {}, std::chrono::milliseconds(1));
    bool in = WaitUntil([&] { return realLogin.load() == 1; }, std::chrono::seconds(5), {}, std::chrono::milliseconds(1));
    auto t0us = std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
    requestMs.push_back(seen ? (sawAtUs.load() - t0us) / 1000.0 : 5000.0);
    loginMs.push_back(in ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 5000.0);
    login->Close();
    rssMax = std::max(rssMax, ResidentKiB(rig.server.Pid()));
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
  }
  flooding = false;
  flood.join();
  std::printf("abuse: %d s; server resident memory %ld KiB at the start, at most %ld KiB\n", seconds, rssStart, rssMax);
  std::printf("abuse: a real request seen by the reading technician: median %.1f ms, max %.1f ms\n", Pct(requestMs, 0.5),
              *std::max_element(requestMs.begin(), requestMs.end()));
  std::printf("abuse: a real login: median %.1f ms, max %.1f ms\n", Pct(loginMs, 0.5),
              *std::max_element(loginMs.begin(), loginMs.end()));
  std::printf("abuse: the technician that stopped reading was %s\n", stalled->failed ? "closed" : "kept (its queue is bounded)");
  for (auto& c : junk) c->Close();
  for (auto& c : real) c->Close();
  for (auto& c : wrong) c->Close();
  reader->Close();
  stalled->Close();
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "load";
  // Room for 50,000 sockets (the server, a child, inherits it).
  // Past the hard limit where allowed (as root), else up to it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlimit wide{120000, std::max<rlim_t>(files.rlim_max, 120000)};
    if (setrlimit(RLIMIT_NOFILE, &wide) != 0) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  if (mode == "load") return Load(argc > 2 ? std::stoul(argv[2]) : 5000, argc > 3 ? std::stoul(argv[3]) : 0);
  if (mode == "watch") return Watch(argc > 2 ? std::stoul(argv[2]) : 200, argc > 3 ? std::stoul(argv[3]) : 5000);
  if (mode == "abuse") return Abuse(argc > 2 ? std::stoi(argv[2]) : 20);
  if (mode == "relay")
    return Relay(argc > 2 ? std::stoul(argv[2]) : 100, argc > 3 ? std::stoul(argv[3]) : 16,
                 argc > 4 ? std::stoi(argv[4]) : 2);
  std::fprintf(stderr,
               "usage: server_bench load [agents] [per second] | watch [technicians] [agents] | abuse [seconds] |\n"
               "       relay [sessions] [MiB] [server threads]\n");
  return 2;
}

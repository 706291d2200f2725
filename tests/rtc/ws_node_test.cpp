// Our WebSocket client and server against libdatachannel's (node-datachannel).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/test_certs.h"
#include "rtc/ws_test_util.h"

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("RAVO_SOURCE_DIR");
  return dir ? dir : ".";
}

// node tests/node/ws_peer.js <args>, with its stdout read line by line.
// Closing its stdin tells a server to stop.
class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = SourceDir() + "/tests/node/ws_peer.js";
      std::vector<char*> argv{const_cast<char*>("node"), script.data()};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/usr/bin/node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~NodePeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      if (!WaitExit(5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line of output, or empty after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return {};
  }

  // Exit status, or -1 when it did not end within `timeout`.
  int ExitCode(std::chrono::milliseconds timeout = 15s) {
    if (!WaitExit(timeout)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool WaitExit(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return exited_ = true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string buffer_;
};

uint16_t ReadPort(NodePeer& node) {
  std::string line = node.ReadLine();
  if (!HasPortAfter(line, "port ")) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(5)));
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/rtc_ws_node_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

void EchoRoundTrip(rtc::WebSocket& ws, Recorder& rec) {
  ASSERT_TRUE(rec.WaitOpen()) << rec.FirstError();
  ws.send(std::string("سلام from us"));
  ws.send(Bytes(std::string("\x00\x01\x02\xff", 4)));
  ws.send(std::string(100000, 'z'));
  ASSERT_TRUE(rec.WaitMessages(3));
  EXPECT_EQ(rec.messages[0], rtc::message_variant(std::string("سلام from us")));
  EXPECT_EQ(rec.messages[1], rtc::message_variant(Bytes(std::string("\x00\x01\x02\xff", 4))));
  EXPECT_EQ(Text(rec.messages[2]), std::string(100000, 'z'));
  ws.close();
  ASSERT_TRUE(rec.WaitClosed());
  EXPECT_TRUE(rec.errors.empty()) << rec.FirstError();
}

TEST(WebSocketInterop, OurClientAgainstTheirServer) {
  NodePeer node({"server"});
  uint16_t port = ReadPort(node);
  ASSERT_NE(port, 0);
  rtc::WebSocket ws;
  Recorder rec;
  rec.Attach(ws);
  ws.open("ws://127.0.0.1:" + std::to_string(port) + "/lan");
  EchoRoundTrip(ws, rec);
  std::string seen = node.ReadLine();
  size_t space = seen.rfind(' ');
  ASSERT_NE(space, std::string::npos) << seen;
  EXPECT_TRUE(HasPortAfter(seen.substr(0, space), "client 127.0.0.1:")) << seen;
  EXPECT_EQ(seen.substr(space + 1), "/lan");
}

TEST(WebSocketInterop, OurClientAgainstTheirTlsServer) {
  TestCa ca;
  TestKeyCert leaf = ca.Issue({{"localhost"}, {"127.0.0.1"}});
  std::string cert = WriteTemp("cert.pem", leaf.certPem), key = WriteTemp("key.pem", leaf.keyPem);
  NodePeer node({"server", cert, key});
  uint16_t port = ReadPort(node);
  ASSERT_NE(port, 0);
  rtc::WebSocketConfiguration config;
  config.caCertificatePem = ca.certPem();
  rtc::WebSocket ws(config);
  Recorder rec;
  rec.Attach(ws);
  ws.open("wss://localhost:" + std::to_string(port) + "/ws/agent");
  EchoRoundTrip(ws, rec);
  std::remove(cert.c_str());
  std::remove(key.c_str());
}

// Our server echoes; their client checks what comes back.
class OurEchoServer {
 public:
  explicit OurEchoServer(rtc::WebSocketServerConfiguration config) {
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    server_ = std::make_unique<rtc::WebSocketServer>(config);
    server_->onClient([this](std::shared_ptr<rtc::WebSocket> ws) {
      std::weak_ptr<rtc::WebSocket> weak = ws;
      ws->onMessage([weak](rtc::message_variant m) {
        if (auto s = weak.lock(); s && s->isOpen()) s->send(std::move(m));
      });
      std::lock_guard lock(mutex_);
      paths_.push_back(ws->path().value_or(""));
      clients_.push_back(std::move(ws));
    });
  }
  uint16_t port() const { return server_->port(); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::unique_ptr<rtc::WebSocketServer> server_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<rtc::WebSocket>> clients_;
  std::vector<std::string> paths_;
};

TEST(WebSocketInterop, TheirClientAgainstOurServer) {
  OurEchoServer server({});
  NodePeer node({"client", "ws://127.0.0.1:" + std::to_string(server.port()) + "/lan"});
  EXPECT_EQ(node.ReadLine(), "ok");
  EXPECT_EQ(node.ExitCode(), 0);
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/lan"});
}

TEST(WebSocketInterop, TheirClientAgainstOurTlsServer) {
  TestCa ca;
  TestKeyCert leaf = ca.Issue({{"localhost"}, {"127.0.0.1"}});
  rtc::WebSocketServerConfiguration config;
  config.enableTls = true;
  config.certificatePem = leaf.certPem;
  config.keyPem = leaf.keyPem;
  OurEchoServer server(config);
  std::string caFile = WriteTemp("ca.pem", ca.certPem());
  NodePeer node({"client", "wss://localhost:" + std::to_string(server.port()) + "/ws/agent", caFile});
  EXPECT_EQ(node.ReadLine(), "ok");
  EXPECT_EQ(node.ExitCode(), 0);
  std::remove(caFile.c_str());
}

}  // namespace

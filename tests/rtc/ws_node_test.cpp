// Our WebSocket client and server against libdatachannel's (node-datachannel).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "rtc/ws_test_util.h"
#include "support/child_process.h"
#include "support/shell.h"
#include "support/test_certs.h"

namespace {

// node tests/node/ws_peer.js <args>, with its stdout read line by line.
// Closing its stdin tells a server to stop.
class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& args) {
    // The arguments follow the script path, so {"server", cert, key} runs node with ws_peer.js,
    // server, cert and key.
    std::vector<std::string> argv = {"/usr/bin/node", TestSourceDir() + "/tests/node/ws_peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.Start(argv);
  }

  // The next line of output, or empty after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = 15s) { return child_.NextLine(timeout).value_or(""); }

  // Exit status, or -1 when it did not end within `timeout`.
  int ExitCode(std::chrono::milliseconds timeout = 15s) {
    // The wait status is decoded only after a normal exit. A child ended by a signal also gives
    // -1, a value no real exit code can equal.
    const int status = child_.Stop(timeout);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  ChildProcess child_;
};

// Takes a line such as "port 40123" and converts what follows its first five characters. Any other
// line gives 0, including the empty one ReadLine returns on a timeout, so callers assert on 0
// first. HasPortAfter admits only one to five digits, which keeps stoi from throwing.
uint16_t ReadPort(NodePeer& node) {
  std::string line = node.ReadLine();
  if (!HasPortAfter(line, "port ")) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(5)));
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  std::string path = ::testing::TempDir() + "/rtc_ws_node_" + std::to_string(::getpid()) + "_" + name;
  // The stream is a temporary, so it is flushed and closed when this statement ends. Node can then
  // read the complete file as soon as it starts.
  std::ofstream(path) << text;
  return path;
}

// Needs rec attached and open() already called on ws. A failing ASSERT leaves only this function,
// not the test that called it.
void EchoRoundTrip(rtc::WebSocket& ws, Recorder& rec) {
  ASSERT_TRUE(rec.WaitOpen()) << rec.FirstError();
  ws.send(std::string("سلام from us"));
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // end there and be empty.
  ws.send(Bytes(std::string("\x00\x01\x02\xff", 4)));
  // Longer than a 16-bit frame length can express (65535), so a single frame of this size needs
  // the 64-bit form.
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
  // The CA exists only in this test, so the client has to be given it or the server's certificate
  // would not verify.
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
    // Port 0 lets the system pick a free port, which port() then reports.
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    server_ = std::make_unique<rtc::WebSocketServer>(config);
    server_->onClient([this](std::shared_ptr<rtc::WebSocket> ws) {
      // The socket owns this callback, so a shared_ptr captured in it would keep the socket alive
      // through itself.
      std::weak_ptr<rtc::WebSocket> weak = ws;
      ws->onMessage([weak](rtc::message_variant m) {
        if (auto s = weak.lock(); s && s->isOpen()) s->send(std::move(m));
      });
      std::lock_guard lock(mutex_);
      paths_.push_back(ws->path().value_or(""));
      // Keeping the pointer keeps the connection open, as a socket without an owner is closed. The
      // path is read first because ws is moved from here.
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

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>
#include <variant>

#include "config/agent_config.h"
#include "platform/paths.h"
#include "rtc/websocket.hpp"
#include "signaling/signal_client.h"
#include "support_server/server_fixture.h"

using nlohmann::json;

namespace {

// What the client's callbacks saw; they run on library threads.
struct Seen {
  std::mutex m;
  int opens = 0;
  std::vector<std::string> closes;
  std::vector<json> messages;
  std::vector<size_t> binaries;

  SignalCallbacks Callbacks() {
    SignalCallbacks cb;
    cb.onOpen = [this] { std::lock_guard l(m); ++opens; };
    cb.onClosed = [this](const std::string& r) { std::lock_guard l(m); closes.push_back(r); };
    cb.onMessage = [this](const json& j) { std::lock_guard l(m); messages.push_back(j); };
    cb.onBinary = [this](const std::byte*, size_t n) { std::lock_guard l(m); binaries.push_back(n); };
    return cb;
  }
  template <typename F>
  bool Wait(F f, int ms = 15000) {
    return PumpUntil([&] { std::lock_guard l(m); return f(); }, ms, {});
  }
};

class SignalClientTest : public SupportServerTest {
 protected:

  AgentConfig Config(const std::string& caPem) const {
    AgentConfig c;
    c.wsUrl = "wss://127.0.0.1:" + std::to_string(server.Port()) + "/ws/agent";
    c.caPem = caPem;
    return c;
  }

};

TEST_F(SignalClientTest, DeliversObjectsAndNonEmptyBinaryOnly) {
  Seen seen;
  SignalClient client(seen.Callbacks());
  client.Connect(Config(certs->caPem));
  ASSERT_TRUE(seen.Wait([&] { return seen.opens == 1; }));
  client.Send({{"type", "hello"}, {"clinicName", "مرکز"}});
  auto hello = server.WaitAgent("hello", 10000);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["raw"], R"({"clinicName":"مرکز","type":"hello"})");

  for (const char* raw : {"[1,2]", "not json", "\"text\"", "42", "{\"a\":1 /* c */}"})
    server.Command({{"cmd", "send-raw"}, {"text", raw}});
  server.Command({{"cmd", "send-binary"}, {"hex", ""}});
  server.Command({{"cmd", "send-binary"}, {"hex", "0102"}});
  server.Command({{"cmd", "send"}, {"msg", {{"type", "last"}}}});
  ASSERT_TRUE(seen.Wait([&] { return !seen.messages.empty() && seen.messages.back().value("type", "") == "last"; }));
  {
    std::lock_guard l(seen.m);
    // "code" (answer to hello) and "last"; arrays, scalars, comments and junk are dropped.
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0]["type"], "code");
    EXPECT_EQ(seen.binaries, std::vector<size_t>{2});
  }

  // The server's close arrives as "closed", or as the error of a cut
  // connection followed by "closed", depending on timing.
  server.Command({{"cmd", "close"}});
  ASSERT_TRUE(seen.Wait([&] { return !seen.closes.empty(); }));
  std::lock_guard l(seen.m);
  EXPECT_FALSE(seen.closes.front().empty());
}

TEST_F(SignalClientTest, UntrustedServerFailsWithLoggedError) {
  Seen seen;
  SignalClient client(seen.Callbacks());
  client.Connect(Config(certs->otherCaPem));
  ASSERT_TRUE(seen.Wait([&] { return !seen.closes.empty(); }));
  std::lock_guard l(seen.m);
  EXPECT_EQ(seen.opens, 0);
  EXPECT_FALSE(seen.closes.front().empty());
  EXPECT_NE(ReadLog().find("ws error: " + seen.closes.front()), std::string::npos);
  EXPECT_EQ(server.Count(SupportServer::IsAgent("hello")), 0);
}

TEST_F(SignalClientTest, BadUrlReportsClosedAtOnce) {
  Seen seen;
  SignalClient client(seen.Callbacks());
  AgentConfig c;
  c.wsUrl = "not a url";
  client.Connect(c);
  std::lock_guard l(seen.m);
  ASSERT_EQ(seen.closes.size(), 1u);
  EXPECT_NE(ReadLog().find("ws open: "), std::string::npos);
}

TEST_F(SignalClientTest, CloseBeforeOpenSilencesTheSocket) {
  Seen seen;
  {
    SignalClient client(seen.Callbacks());
    client.Connect(Config(certs->caPem));
    client.Close();
    client.Close();
  }
  // Give a late open or close the time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::lock_guard l(seen.m);
  EXPECT_EQ(seen.opens, 0);
  EXPECT_TRUE(seen.closes.empty());
}

TEST_F(SignalClientTest, BinarySenderIsBoundToItsSocket) {
  Seen seen;
  SignalClient client(seen.Callbacks());
  client.Connect(Config(certs->caPem));
  ASSERT_TRUE(seen.Wait([&] { return seen.opens == 1; }));
  auto oldSender = client.BinarySender();
  EXPECT_TRUE(oldSender({std::byte{1}, std::byte{2}, std::byte{3}}));
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("agent-binary"), 10000));

  client.Connect(Config(certs->caPem));  // replaces the socket
  ASSERT_TRUE(seen.Wait([&] { return seen.opens == 2; }));
  EXPECT_FALSE(oldSender({std::byte{1}}));
  EXPECT_TRUE(client.BinarySender()({std::byte{9}}));
  // Sending while closed is dropped without fuss.
  client.Close();
  client.Send({{"type", "hello"}});
  EXPECT_FALSE(client.BinarySender()({std::byte{1}}));
}

TEST_F(SignalClientTest, BinarySenderRefusesPastItsQueueBound) {
  Seen seen;
  SignalClient client(seen.Callbacks());
  client.Connect(Config(certs->caPem));
  ASSERT_TRUE(seen.Wait([&] { return seen.opens == 1; }));
  auto send = client.BinarySender();
  // Handing over is far faster than encrypting and writing: a burst of
  // 16 MiB finds the queue full part way.
  std::vector<std::byte> frame(262144, std::byte{1});
  int accepted = 0;
  for (int i = 0; i < 64; ++i) accepted += send(frame);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 64);
  // The socket stays open and takes frames again once the queue drains.
  EXPECT_TRUE(seen.Wait([&] { return send(frame); }));
  std::lock_guard l(seen.m);
  EXPECT_TRUE(seen.closes.empty());
}

TEST_F(SignalClientTest, MessageSentJustBeforeCloseStillArrives) {
  // "end" goes out right before the client closes; it must not be lost,
  // here with the rtc library's own server on the receiving end.
  rtc::WebSocketServerConfiguration sc;
  sc.port = 0;
  sc.bindAddress = "127.0.0.1";
  sc.enableTls = true;
  sc.certificatePem = ReadBytes(certs->serverCertFile);
  sc.keyPem = ReadBytes(certs->serverKeyFile);
  rtc::WebSocketServer ours(sc);
  std::mutex m;
  std::vector<std::shared_ptr<rtc::WebSocket>> clients;
  std::vector<std::string> received;
  ours.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
    ws->onMessage([&](rtc::message_variant msg) {
      std::lock_guard l(m);
      if (auto* t = std::get_if<std::string>(&msg)) received.push_back(*t);
    });
    std::lock_guard l(m);
    clients.push_back(ws);
  });
  AgentConfig c;
  c.wsUrl = "wss://127.0.0.1:" + std::to_string(ours.port()) + "/ws/agent";
  c.caPem = certs->caPem;
  for (int round = 0; round < 10; ++round) {
    Seen seen;
    SignalClient client(seen.Callbacks());
    client.Connect(c);
    ASSERT_TRUE(seen.Wait([&] { return seen.opens == 1; }));
    client.Send({{"type", "end"}, {"round", round}});
    client.Close();
  }
  PumpUntil([&] { std::lock_guard l(m); return received.size() >= 10; }, 15000, {});
  std::lock_guard l(m);
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected;
  for (int round = 0; round < 10; ++round) expected.push_back(R"({"round":)" + std::to_string(round) + R"(,"type":"end"})");
  EXPECT_EQ(received, expected);
  for (auto& ws : clients) ws->resetCallbacks();
}

}  // namespace

// WebSocket client and server against each other and against raw peers,
// all on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <fstream>
#include <future>

#include "signaling/connection_failure.h"
#include "support/test_certs.h"
#include "rtc/ws_test_util.h"

namespace {

// Copies share the socket and the recorder, so a test can go on using one without holding the
// server's mutex.
struct ServerSide {
  std::shared_ptr<rtc::WebSocket> ws;
  std::shared_ptr<Recorder> rec;
};

// Our server on 127.0.0.1; echoes every message unless told otherwise, and
// answers "flood:N" with N numbered messages.
class EchoServer {
 public:
  explicit EchoServer(rtc::WebSocketServerConfiguration config = {}, bool echo = true) : echo_(echo) {
    config.port = 0;
    // A bind address from the caller wins, which is how the IPv6 test gets ::1. The port is
    // replaced by 0 in either case, so tests do not compete for a fixed number.
    if (!config.bindAddress) config.bindAddress = "127.0.0.1";
    server_ = std::make_unique<rtc::WebSocketServer>(config);
    server_->onClient([this](std::shared_ptr<rtc::WebSocket> ws) { Accept(std::move(ws)); });
  }

  uint16_t port() const { return server_->port(); }
  std::string Url(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
  }
  rtc::WebSocketServer& server() { return *server_; }

  // A client can see its socket open before the server's handler has run, so tests call this
  // before Client(i). It gives false if fewer than n sockets have arrived after ten seconds.
  bool WaitClients(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return clients_.size() >= n; });
  }
  ServerSide Client(size_t i) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range when the i-th client has not been accepted yet.
    return clients_.at(i);
  }

 private:
  // Sets the callbacks before it adds the socket to clients_, so whoever gets past WaitClients
  // finds one that already records everything.
  void Accept(std::shared_ptr<rtc::WebSocket> ws) {
    auto rec = std::make_shared<Recorder>();
    // The message callback belongs to the socket, so it holds only a weak pointer to it; a shared
    // one would form a cycle. The recorder is shared and lives as long as either side needs it.
    std::weak_ptr<rtc::WebSocket> weak = ws;
    ws->onMessage([this, weak, rec](rtc::message_variant m) {
      auto self = weak.lock();
      std::string text = Text(m);
      // This branch ignores echo_. For "flood:50", substr(6) is "50" and the replies are m0 to
      // m49, all sent from within this one callback.
      if (self && text.rfind("flood:", 0) == 0) {
        int n = std::stoi(text.substr(6));
        for (int i = 0; i < n; ++i) self->send(std::string("m") + std::to_string(i));
      } else if (self && echo_ && self->isOpen()) {
        // Sends m without moving it, because the recorder takes it over below. The echo leaves
        // before the message is recorded, so a client may hold the reply while this side's list is
        // still one short.
        self->send(m);
      }
      rec->Update([&] { rec->messages.push_back(std::move(m)); });
    });
    ws->onClosed([rec] { rec->Update([&] { ++rec->closed; }); });
    ws->onError([rec](std::string e) { rec->Update([&] { rec->errors.push_back(std::move(e)); }); });
    {
      std::lock_guard lock(mutex_);
      clients_.push_back({std::move(ws), rec});
    }
    changed_.notify_all();
  }

  bool echo_;
  std::unique_ptr<rtc::WebSocketServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerSide> clients_;
};

// The recorder is attached in the constructor, ahead of any open(), so no event of the connection
// can be missed.
struct Client {
  std::shared_ptr<rtc::WebSocket> ws;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  explicit Client(rtc::WebSocketConfiguration config = {}) : ws(std::make_shared<rtc::WebSocket>(config)) {
    rec->Attach(*ws);
  }
};

// Computes the Sec-WebSocket-Accept value as RFC 6455 defines it: the client's key with a fixed
// GUID appended, hashed with SHA-1 and written in base64. The header name is matched with exact
// case, and a request without it gives an empty string.
std::string WebSocketAccept(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  size_t at = request.find(field);
  if (at == std::string::npos) return {};
  at += field.size();
  std::string in = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20-byte digest becomes 28 characters plus a terminating zero, which fits in out. The
  // returned length leaves out the zero.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the whole test process.
void SendAll(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// --- basic traffic ---

TEST(WebSocket, EchoesTextAndBinaryAndReportsPathAndAddresses) {
  EchoServer server;
  Client c;
  c.ws->open(server.Url("/lan?x=1"));
  ASSERT_TRUE(c.rec->WaitOpen()) << c.rec->FirstError();
  EXPECT_TRUE(c.ws->isOpen());
  EXPECT_EQ(c.ws->remoteAddress(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(c.ws->path(), "/lan?x=1");

  // Covers text outside ASCII, bytes that are not valid UTF-8, an empty message of each kind and
  // one too long for a 16-bit frame length.
  const std::vector<rtc::message_variant> sent = {
      std::string("سلام، hello"), Bytes(std::string("\x00\x01\xfe\xff", 4)), std::string(), rtc::binary(),
      std::string(200000, 'x')};
  for (const auto& m : sent) c.ws->send(m);
  ASSERT_TRUE(c.rec->WaitMessages(sent.size()));
  for (size_t i = 0; i < sent.size(); ++i) {
    // Text() gives an empty string for both empty messages, so only the variant index shows that
    // text came back as text and binary as binary.
    EXPECT_EQ(c.rec->messages[i].index(), sent[i].index()) << i;
    EXPECT_EQ(Text(c.rec->messages[i]), Text(sent[i])) << i;
  }

  ASSERT_TRUE(server.WaitClients(1));
  ServerSide s = server.Client(0);
  EXPECT_TRUE(s.ws->isOpen());
  EXPECT_EQ(s.ws->path(), "/lan?x=1");
  ASSERT_TRUE(s.ws->remoteAddress());
  // The client's port is picked by the system, so only the form of the address can be checked.
  EXPECT_TRUE(HasPortAfter(*s.ws->remoteAddress(), "127.0.0.1:")) << *s.ws->remoteAddress();
}

TEST(WebSocket, Ipv6AddressesAreBracketed) {
  rtc::WebSocketServerConfiguration config;
  config.bindAddress = "::1";
  std::unique_ptr<EchoServer> server;
  // The server's constructor throws when it cannot bind ::1, as on a machine without IPv6. That
  // skips the test instead of failing it.
  try {
    server = std::make_unique<EchoServer>(config);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Client c;
  std::string port = std::to_string(server->port());
  c.ws->open("ws://[::1]:" + port + "/");
  ASSERT_TRUE(c.rec->WaitOpen()) << c.rec->FirstError();
  EXPECT_EQ(c.ws->remoteAddress(), "[::1]:" + port);
  ASSERT_TRUE(server->WaitClients(1));
  // rfind with position 0 can match only at the start, so this is a prefix test; the port after it
  // is not predictable.
  EXPECT_EQ(server->Client(0).ws->remoteAddress()->rfind("[::1]:", 0), 0u);
}

TEST(WebSocket, MessagesSentBeforeCloseArriveAndBothSidesCloseCleanly) {
  // With echo off the server sends no messages, so the test sees only the client's queue being
  // emptied and the closing.
  EchoServer server({}, /*echo=*/false);
  Client c;
  c.ws->open(server.Url());
  ASSERT_TRUE(c.rec->WaitOpen());
  for (int i = 0; i < 50; ++i) c.ws->send(std::to_string(i));
  // Called while messages may still be queued. close() has to let them out first, which the count
  // of 50 and the last text "49" confirm on the server side.
  c.ws->close();
  // The socket stops counting as open as soon as close() is called, before the peer has answered,
  // and from then on send() throws.
  EXPECT_FALSE(c.ws->isOpen());
  EXPECT_THROW(c.ws->send(std::string("late")), std::runtime_error);
  ASSERT_TRUE(c.rec->WaitClosed());
  ASSERT_TRUE(server.WaitClients(1));
  ServerSide s = server.Client(0);
  // The list is complete once the server side has reported closed, so it is read only after this
  // wait.
  ASSERT_TRUE(s.rec->WaitClosed());
  EXPECT_EQ(s.rec->messages.size(), 50u);
  EXPECT_EQ(Text(s.rec->messages.back()), "49");
  EXPECT_TRUE(c.rec->errors.empty()) << c.rec->FirstError();
  EXPECT_TRUE(s.rec->errors.empty()) << s.rec->FirstError();
  EXPECT_TRUE(c.ws->isClosed());
  EXPECT_EQ(c.rec->opened, 1);
  EXPECT_EQ(c.rec->closed, 1);
}

TEST(WebSocket, ServerClosingIsSeenByClient) {
  EchoServer server;
  Client c;
  c.ws->open(server.Url());
  ASSERT_TRUE(c.rec->WaitOpen());
  ASSERT_TRUE(server.WaitClients(1));
  // The message and the close follow each other directly, so the client must deliver "bye" before
  // it reports closed. Client(0) returns copies that share one socket, so both calls act on the
  // same connection.
  server.Client(0).ws->send(std::string("bye"));
  server.Client(0).ws->close();
  ASSERT_TRUE(c.rec->WaitClosed());
  ASSERT_EQ(c.rec->messages.size(), 1u);
  EXPECT_EQ(Text(c.rec->messages[0]), "bye");
  EXPECT_TRUE(c.rec->errors.empty()) << c.rec->FirstError();
}

TEST(WebSocket, UsageErrorsThrow) {
  rtc::WebSocket ws;
  EXPECT_THROW(ws.send(std::string("x")), std::runtime_error);
  // A wrong scheme is thrown to the caller at once instead of going through onError, and the
  // socket stays closed.
  EXPECT_THROW(ws.open("http://127.0.0.1/"), std::invalid_argument);
  EXPECT_TRUE(ws.isClosed());

  rtc::WebSocketConfiguration bad;
  bad.caCertificatePem = "not a certificate";
  rtc::WebSocket tls(bad);
  // The constructor accepts the configuration; the bad PEM comes to light in open(), as an
  // exception on the calling thread.
  EXPECT_THROW(tls.open("wss://127.0.0.1:1/"), std::invalid_argument);

  EchoServer server;
  Client c;
  c.ws->open(server.Url());
  // Nothing waits for the first open() to finish, so the second may meet a socket that is still
  // connecting or one already open. Both must be refused.
  EXPECT_THROW(c.ws->open(server.Url()), std::logic_error);
}

// --- failures while connecting ---

TEST(WebSocket, ConnectFailuresAreReportedWithAReason) {
  // A port with nothing behind it: bind, take the number, close.
  uint16_t deadPort;
  {
    // At the end of this block the probe joins its thread and closes the listener, so later
    // connects to that number are refused.
    RawServer probe([](int, const std::atomic<bool>&) {});
    deadPort = probe.port();
  }
  // Accepts the TCP connection but sends nothing, so the timeout has to cover the WebSocket
  // handshake as well as the connect.
  RawServer silent([](int fd, const std::atomic<bool>& stop) { HoldUntilStopped(fd, stop); });
  RawServer notFound([](int fd, const std::atomic<bool>& stop) {
    ReadHttpHeader(fd, stop);
    SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // Stays connected for a while after the reply, so that the client fails on the 404 status and
    // not on a dropped connection.
    HoldUntilStopped(fd, stop, 2s);
  });

  struct Case {
    const char* name;
    uint16_t port;
    const char* error;
    ConnectionFailure kind;  // as the agent's window tells it
  } cases[] = {
      {"refused", deadPort, "TCP connection failed", ConnectionFailure::Refused},
      {"no answer", silent.port(), "connection timed out", ConnectionFailure::TimedOut},
      {"not a WebSocket server", notFound.port(), "WebSocket handshake failed", ConnectionFailure::Other},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rtc::WebSocketConfiguration config;
    // Short enough to keep the silent case quick, yet ample for a refusal or a 404 over loopback.
    config.connectionTimeout = 300ms;
    Client c(config);
    c.ws->open("ws://127.0.0.1:" + std::to_string(k.port) + "/");
    ASSERT_TRUE(c.rec->WaitClosed());
    EXPECT_EQ(c.rec->opened, 0);
    EXPECT_NE(c.rec->FirstError().find(k.error), std::string::npos) << c.rec->FirstError();
    // The classification works on the error text itself, so a reworded library message can change
    // the kind as well as fail the check above.
    EXPECT_EQ(ClassifyConnectionFailure(c.rec->FirstError()), k.kind) << c.rec->FirstError();
  }
}

TEST(WebSocket, UnknownNameIsToldApart) {
  Client c;
  // The .invalid domain is reserved and never resolves, so this fails at the name lookup and the
  // port does not matter.
  c.ws->open("ws://no-such-server.invalid:3219/");
  ASSERT_TRUE(c.rec->WaitClosed());
  EXPECT_EQ(ClassifyConnectionFailure(c.rec->FirstError()), ConnectionFailure::NameNotFound) << c.rec->FirstError();
}

TEST(WebSocket, CloseWhileConnectingReportsClosedOnly) {
  RawServer silent([](int fd, const std::atomic<bool>& stop) { HoldUntilStopped(fd, stop); });
  Client c;
  c.ws->open("ws://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // Gives the TCP connection time to come up, so that close() most likely arrives during the
  // handshake wait. The expected result is the same in an earlier phase.
  std::this_thread::sleep_for(50ms);
  c.ws->close();
  ASSERT_TRUE(c.rec->WaitClosed());
  EXPECT_EQ(c.rec->opened, 0);
  EXPECT_TRUE(c.rec->errors.empty()) << c.rec->FirstError();
}

TEST(WebSocketServer, DropsAClientThatNeverCompletesTheHandshake) {
  rtc::WebSocketServerConfiguration config;
  config.connectionTimeout = 200ms;
  EchoServer server(config);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The descriptor becomes readable when the server hangs up. recv then gives 0 for an orderly
  // close or -1 for a reset; a positive count would mean the server had sent data to a client that
  // said nothing.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "server kept the silent connection";
  char b;
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

// --- keep-alive ---

TEST(WebSocket, SilentServerIsDetectedByPings) {
  // Completes the upgrade, then never reads again: our pings go unanswered.
  RawServer mute([](int fd, const std::atomic<bool>& stop) {
    // The reply must carry the value that matches the client's key, or the client would reject the
    // upgrade and no ping would be sent.
    std::string accept = WebSocketAccept(ReadHttpHeader(fd, stop));
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    // Holds for up to 15 s, longer than the 10 s of WaitClosed, so the close the client reports
    // does not come from this side hanging up.
    HoldUntilStopped(fd, stop);
  });
  rtc::WebSocketConfiguration config;
  config.pingInterval = 100ms;
  // At 100 ms a ping, a limit of two is passed within a few hundred milliseconds, far inside the
  // wait below.
  config.maxOutstandingPings = 2;
  Client c(config);
  c.ws->open("ws://127.0.0.1:" + std::to_string(mute.port()) + "/");
  ASSERT_TRUE(c.rec->WaitOpen()) << c.rec->FirstError();
  ASSERT_TRUE(c.rec->WaitClosed());
  EXPECT_EQ(c.rec->FirstError(), "ping timeout");
}

TEST(WebSocket, AnsweredPingsKeepTheSocketOpen) {
  EchoServer server;
  rtc::WebSocketConfiguration config;
  config.pingInterval = 20ms;
  // One second at 20 ms is about 50 rounds against a limit of one. The wait below is meant to run
  // out: false means that no close was seen.
  config.maxOutstandingPings = 1;
  Client c(config);
  c.ws->open(server.Url());
  ASSERT_TRUE(c.rec->WaitOpen());
  // Far more ping rounds than the limit; every pong clears the count.
  EXPECT_FALSE(c.rec->WaitFor([&] { return c.rec->closed > 0; }, 1s)) << c.rec->FirstError();
  EXPECT_TRUE(c.ws->isOpen());
}

// --- message size ---

TEST(WebSocket, OversizedIncomingMessageClosesWithAnError) {
  // Each run sets the limit on one side only and leaves the other at its default, so it is clear
  // which side must object.
  struct Case {
    const char* name;
    bool limitOnServer;
  } cases[] = {{"server limit", true}, {"client limit", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rtc::WebSocketServerConfiguration serverConfig;
    rtc::WebSocketConfiguration clientConfig;
    if (k.limitOnServer)
      serverConfig.maxMessageSize = 1000;
    else
      clientConfig.maxMessageSize = 1000;
    EchoServer server(serverConfig);
    Client c(clientConfig);
    c.ws->open(server.Url());
    ASSERT_TRUE(c.rec->WaitOpen());
    c.ws->send(std::string(1000, 'a'));  // at the limit: fine both ways
    ASSERT_TRUE(c.rec->WaitMessages(1));
    // With the server limit this message is refused on arrival and no echo is sent. With the
    // client limit the server accepts it and sends it back, and the client refuses the echo.
    c.ws->send(std::string(1001, 'b'));
    ASSERT_TRUE(c.rec->WaitClosed());
    ASSERT_TRUE(server.WaitClients(1));
    ServerSide s = server.Client(0);
    ASSERT_TRUE(s.rec->WaitClosed());
    // Only the side that has the limit must name the reason; what the other reports is left open.
    Recorder& limited = k.limitOnServer ? *s.rec : *c.rec;
    EXPECT_EQ(limited.FirstError(), "message too big");
    // In both cases the one message the client holds is the echo of the 1000-byte one.
    EXPECT_EQ(c.rec->messages.size(), 1u);
  }
}

// --- threads ---

// Sizes that mix short (held inside the string object) and long bodies.
size_t BodySize(int i) { return i % 3 == 0 ? 0 : static_cast<size_t>((i * 7919) % 20000); }

TEST(WebSocket, ConcurrentSendsNeverInterleave) {
  EchoServer server({}, /*echo=*/false);
  rtc::WebSocketConfiguration config;
  config.pingInterval = 1ms;  // pings slip in between queued messages all the time
  // At one ping per millisecond the pongs can fall behind while the threads send. The high limit
  // keeps that from ending the connection as a ping timeout.
  config.maxOutstandingPings = 1000;
  Client c(config);
  c.ws->open(server.Url());
  ASSERT_TRUE(c.rec->WaitOpen());
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each message states its thread and index, and its body follows from them. For t = 2 and
        // i = 4 it is "2:4:" and then 11676 times 'c', since 4 * 7919 = 31676 and the remainder by
        // 20000 is 11676. Bytes from another message would show as a wrong letter or length.
        std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" +
                          std::string(BodySize(i), static_cast<char>('a' + t));
        if (i % 2)
          c.ws->send(msg);
        else
          c.ws->send(Bytes(msg));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(server.WaitClients(1));
  ServerSide s = server.Client(0);
  ASSERT_TRUE(s.rec->WaitMessages(kThreads * kPerThread));
  // next[t] is the index expected next from thread t. The threads may mix in any order, but the
  // messages of one thread must keep theirs, without gaps or repeats.
  std::vector<int> next(kThreads, 0);
  std::lock_guard lock(s.rec->mutex);
  for (const auto& m : s.rec->messages) {
    std::string text = Text(m);
    // The body holds only letters, so the first two colons are the ones that end the thread and
    // index fields.
    size_t a = text.find(':'), b = text.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << text;
    int t = std::stoi(text.substr(0, a)), i = std::stoi(text.substr(a + 1, b - a - 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    // Odd messages were sent as text and even ones as binary; the variant keeps text at index 1
    // and binary at index 0.
    EXPECT_EQ(m.index(), i % 2 ? 1u : 0u);
    ASSERT_EQ(text.substr(b + 1), std::string(BodySize(i), static_cast<char>('a' + t)));
  }
}

TEST(WebSocket, NoCallbackStartsAfterResetCallbacksReturns) {
  EchoServer server;
  auto ws = std::make_shared<rtc::WebSocket>();
  std::atomic<bool> opened{false}, resetDone{false}, inCallback{false};
  std::atomic<int> received{0}, late{0};
  ws->onOpen([&] { opened = true; });
  ws->onMessage([&](rtc::message_variant) {
    inCallback = true;
    // resetDone is set only after resetCallbacks has returned, so a callback that finds it true
    // has started too late.
    if (resetDone) ++late;
    ++received;
    std::this_thread::sleep_for(2ms);  // make it likely that reset meets a running callback
    inCallback = false;
  });
  ws->open(server.Url());
  ASSERT_TRUE(WaitUntil([&] { return opened.load(); }));
  ws->send(std::string("flood:2000"));
  // 2000 messages at 2 ms each need at least four seconds, so after the first few the reset falls
  // in the middle of the stream.
  ASSERT_TRUE(WaitUntil([&] { return received > 10; }));
  ws->resetCallbacks();
  // resetCallbacks has to wait for a callback running on another thread, because the callback uses
  // locals of the caller by reference.
  EXPECT_FALSE(inCallback.load()) << "reset returned while a callback ran";
  resetDone = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.load(), 0);
  // Shows that messages were still outstanding at the reset; had all 2000 been delivered, late ==
  // 0 would prove nothing.
  EXPECT_LT(received.load(), 2000);
}

TEST(WebSocket, CallbacksMayResetOrDestroyTheirOwnSocket) {
  EchoServer server;
  // resetCallbacks from inside a callback returns at once
  {
    auto ws = std::make_shared<rtc::WebSocket>();
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    // Two messages are sent so that a second echo is on its way when the first one resets the
    // callbacks; calls must still end at 1.
    ws->onOpen([&] { ws->send(std::string("a")); ws->send(std::string("b")); });
    ws->onMessage([&](rtc::message_variant) {
      ++calls;
      // Waiting for running callbacks here would mean waiting for itself. The lambda goes on to
      // use its captures, so the running function object must survive the reset.
      ws->resetCallbacks();
      returned = true;
    });
    ws->open(server.Url());
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
  }
  // the last owner drops the socket inside its own callback
  {
    // The callback keeps holder, holder keeps the socket and the socket keeps the callback. This
    // cycle is intended: it keeps the socket alive after the local pointer is dropped, until the
    // callback breaks it.
    auto holder = std::make_shared<std::shared_ptr<rtc::WebSocket>>(std::make_shared<rtc::WebSocket>());
    std::atomic<bool> dropped{false};
    // A plain reference, because holder is empty after the reset below and the open callback still
    // needs the socket.
    rtc::WebSocket& ws = **holder;
    ws.onOpen([&ws] { ws.send(std::string("x")); });
    ws.onMessage([holder, &dropped](rtc::message_variant) {
      // The socket's destructor runs here, inside its own callback, so it must neither wait for
      // this callback nor free the captures still in use.
      holder->reset();
      dropped = true;
    });
    ws.open(server.Url());
    holder.reset();  // the callback now holds the last reference
    ASSERT_TRUE(WaitUntil([&] { return dropped.load(); }));
  }
  // the owner destroys it on another thread while a callback runs
  {
    auto ws = std::make_unique<rtc::WebSocket>();
    std::atomic<bool> opened{false}, inCallback{false}, destroyed{false};
    std::atomic<int> late{0};
    ws->onOpen([&] { opened = true; });
    ws->onMessage([&](rtc::message_variant) {
      if (destroyed) ++late;
      inCallback = true;
      std::this_thread::sleep_for(50ms);
      inCallback = false;
    });
    ws->open(server.Url());
    ASSERT_TRUE(WaitUntil([&] { return opened.load(); }));
    // 50 messages at 50 ms each take 2.5 s, so plenty are still waiting when the socket is
    // destroyed.
    ws->send(std::string("flood:50"));
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
    // The destructor runs on the test's thread and must block until the callback in progress
    // returns. Otherwise inCallback could still be true below, and the callback could touch locals
    // that are gone.
    ws.reset();
    destroyed = true;
    EXPECT_FALSE(inCallback.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late.load(), 0);
  }
}

// --- server ---

TEST(WebSocketServer, PortInUseThrowsAndStopFreesThePort) {
  auto server = std::make_unique<EchoServer>();
  uint16_t port = server->port();
  ASSERT_NE(port, 0);
  rtc::WebSocketServerConfiguration same;
  same.port = port;
  same.bindAddress = "127.0.0.1";
  EXPECT_THROW(rtc::WebSocketServer{same}, std::runtime_error);
  rtc::WebSocketServerConfiguration badBind;
  // Port 0 cannot be in use, so the address is the only thing that can make this constructor
  // throw.
  badBind.port = 0;
  badBind.bindAddress = "not-an-address";
  EXPECT_THROW(rtc::WebSocketServer{badBind}, std::runtime_error);

  // The EchoServer object stays alive, so it is stop() itself and not a destructor that must give
  // up the port.
  server->server().stop();
  Client c;
  c.ws->open("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(c.rec->WaitClosed());
  EXPECT_EQ(c.rec->opened, 0);
  rtc::WebSocketServer again(same);  // the port is free again
  EXPECT_EQ(again.port(), port);
}

TEST(WebSocketServer, ClientWithoutAnOwnerIsClosed) {
  rtc::WebSocketServerConfiguration config;
  config.port = 0;
  config.bindAddress = "127.0.0.1";
  rtc::WebSocketServer server(config);
  std::atomic<int> handed{0};
  // The parameter is the only owner, so the socket is released when this handler returns and the
  // client sees a close. Inside the handler the handshake is already complete and the socket is
  // open.
  server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
    EXPECT_TRUE(ws->isOpen());
    ++handed;  // not kept
  });
  Client c;
  c.ws->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(c.rec->WaitClosed());
  EXPECT_EQ(handed.load(), 1);
}

// Reads the kernel's own count from /proc, so it covers every thread of the process and works on
// Linux only. stoi skips the whitespace after "Threads:"; without such a line the result is -1.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(WebSocketServer, LibraryThreadsEndWhenTheLastSocketIsGone) {
  // Sockets of earlier tests may still be winding down.
  ASSERT_EQ(rtc::Cleanup().wait_for(10s), std::future_status::ready);
  // Taken after the cleanup above, so that threads left from earlier tests do not raise the
  // baseline and hide a leak.
  int before = ThreadCount();
  {
    EchoServer server;
    Client c;
    c.ws->open(server.Url());
    ASSERT_TRUE(c.rec->WaitOpen());
    EXPECT_GT(ThreadCount(), before);
  }
  EXPECT_EQ(rtc::Cleanup().wait_for(10s), std::future_status::ready);
  // A thread that has finished can take a moment to vanish from the kernel's count, so the count
  // is polled instead of read once.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; })) << ThreadCount() << " vs " << before;
}

// --- TLS ---

struct Pki {
  // The two CAs must stay ahead of the certificates: members are initialized in the order of
  // declaration, and the certificates below are issued by ca.
  TestCa ca{"Test CA"};
  TestCa otherCa{"Other CA"};
  TestKeyCert good = ca.Issue({{"localhost"}, {"127.0.0.1", "::1"}});
  // The offsets are in seconds from now: valid from two days ago until one day ago. Names and CA
  // are right, so the expiry is the only fault.
  TestKeyCert expired = ca.Issue({{"localhost"}, {"127.0.0.1"}, -2 * 86400, -86400});
  TestKeyCert otherName = ca.Issue({{"wrong.example"}, {"127.0.0.2"}});
};

// Built on first use and kept until the process ends, so the keys are made once and the references
// in the test cases stay valid.
Pki& TestPki() {
  static Pki pki;
  return pki;
}

std::unique_ptr<EchoServer> TlsServer(const TestKeyCert& kc) {
  rtc::WebSocketServerConfiguration config;
  config.enableTls = true;
  config.certificatePem = kc.certPem;
  config.keyPem = kc.keyPem;
  return std::make_unique<EchoServer>(config);
}

TEST(WebSocketTls, CertificateChecks) {
  Pki& pki = TestPki();
  struct Case {
    const char* name;
    const TestKeyCert& served;
    const std::string& trusted;
    const char* host;
    bool verify;
    const char* error;  // nullptr: opens
    ConnectionFailure kind = ConnectionFailure::Other;
  } cases[] = {
      {"right CA, IP", pki.good, pki.ca.certPem(), "127.0.0.1", true, nullptr},
      {"right CA, name", pki.good, pki.ca.certPem(), "localhost", true, nullptr},
      {"wrong CA", pki.good, pki.otherCa.certPem(), "127.0.0.1", true,
       "TLS handshake failed: certificate verify failed: unable to get local issuer certificate",
       ConnectionFailure::CertificateUntrusted},
      {"expired", pki.expired, pki.ca.certPem(), "127.0.0.1", true,
       "TLS handshake failed: certificate verify failed: certificate has expired", ConnectionFailure::CertificateExpired},
      {"wrong name", pki.otherName, pki.ca.certPem(), "localhost", true,
       "TLS handshake failed: certificate verify failed: hostname mismatch", ConnectionFailure::WrongHostName},
      {"wrong IP", pki.otherName, pki.ca.certPem(), "127.0.0.1", true,
       "TLS handshake failed: certificate verify failed: IP address mismatch", ConnectionFailure::WrongHostName},
      {"verification off", pki.expired, pki.otherCa.certPem(), "127.0.0.1", false, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto server = TlsServer(k.served);
    rtc::WebSocketConfiguration config;
    // The certificate that matters comes second, so the "right CA" cases pass only if the bundle
    // is read past its first entry. In "wrong CA" both entries are the other CA and the real
    // signer is missing.
    config.caCertificatePem = pki.otherCa.certPem() + k.trusted;  // a bundle: every certificate counts
    // The case with verification off serves an expired certificate from a CA that is not in the
    // bundle, and has to connect in spite of both.
    config.disableTlsVerification = !k.verify;
    Client c(config);
    c.ws->open(std::string("wss://") + k.host + ":" + std::to_string(server->port()) + "/ws/agent");
    if (!k.error) {
      ASSERT_TRUE(c.rec->WaitOpen()) << c.rec->FirstError();
      c.ws->send(std::string("over tls"));
      ASSERT_TRUE(c.rec->WaitMessages(1));
      EXPECT_EQ(Text(c.rec->messages[0]), "over tls");
      ASSERT_TRUE(server->WaitClients(1));
      EXPECT_EQ(server->Client(0).ws->path(), "/ws/agent");
    } else {
      ASSERT_TRUE(c.rec->WaitClosed());
      EXPECT_EQ(c.rec->opened, 0);
      // The whole text is compared, including OpenSSL's reason for the failure, because the
      // classification depends on that reason.
      EXPECT_EQ(c.rec->FirstError(), k.error);
      EXPECT_EQ(ClassifyConnectionFailure(c.rec->FirstError()), k.kind);
    }
  }
}

TEST(WebSocketTls, SendsServerNameForNamesOnly) {
  Pki& pki = TestPki();
  // A bare OpenSSL server that records the SNI it sees.
  std::mutex mutex;
  // The mutex, the names and the TLS context are declared before the server. Its destructor runs
  // first and joins the threads that use them.
  std::vector<std::string> names;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX* ctx = owned.get();
  {
    // The BIO reads from the string's memory without copying it, so the PEM text must outlive it.
    BIO* b = BIO_new_mem_buf(pki.good.certPem.data(), static_cast<int>(pki.good.certPem.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(pki.good.keyPem.data(), static_cast<int>(pki.good.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // The context takes its own references to the certificate and the key, which is why both are
    // freed here afterwards.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  RawServer server([&](int fd, const std::atomic<bool>& stop) {
    // Limits each read to five seconds, so a client that stalls in the handshake cannot block this
    // worker and the join in RawServer's destructor.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, and RawServer
    // closes it after this function returns.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // The pointer belongs to the SSL object, so the name is copied before SSL_free. It is null
      // when the client sent no server name, which is recorded as an empty string.
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex);
      names.push_back(name ? name : "");
    }
    SSL_free(ssl);
  });
  // The TLS server name extension allows host names but no IP literals, so the second connection
  // must send none.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    rtc::WebSocketConfiguration config;
    config.caCertificatePem = pki.ca.certPem();
    config.connectionTimeout = 2000ms;
    Client c(config);
    c.ws->open(std::string("wss://") + host + ":" + std::to_string(server.port()) + "/");
    // The server hangs up without answering the upgrade, which closes the client. Waiting for that
    // keeps the names in order, as each is stored before its connection ends.
    ASSERT_TRUE(c.rec->WaitClosed());
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", ""}));
}

}  // namespace

// The built server against the agent's own signaling client and a Node
// technician (ws + node-datachannel) speaking the technician protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "config/agent_config.h"
#include "rtc/rtc.hpp"
#include "server_process.h"
#include "signaling/signal_client.h"
#include "signaling/signal_messages.h"
#include "support_server/support_server.h"
#include "tests/server/pg_cluster.h"

using nlohmann::json;

namespace {

// The agent's side: the real SignalClient, its events queued for the test.
class Agent {
 public:
  // The callbacks do nothing but queue JSON, so checks stay in the test body. Socket happenings
  // get an "event" key, while the server's messages are pushed as they came; Wait and Has look for
  // "type" first and then for "event".
  Agent() {
    SignalCallbacks cb;
    cb.onOpen = [this] { Push({{"event", "open"}}); };
    cb.onMessage = [this](const json& m) { Push(m); };
    cb.onClosed = [this](const std::string& r) { Push({{"event", "closed"}, {"reason", r}}); };
    cb.onBinary = [this](const std::byte* d, size_t n) {
      // The frame goes into the JSON string as raw bytes, which need not be UTF-8. Compare it with
      // ==; dump() throws on such a string.
      Push({{"event", "binary"}, {"bytes", std::string(reinterpret_cast<const char*>(d), n)}});
    };
    client = std::make_unique<SignalClient>(std::move(cb));
  }
  // client is the first member declared and so the last destroyed, after the queue its callbacks
  // write to. Closing it here comes before any member goes.
  ~Agent() { client->Close(); }

  // Connects, waits for the socket, says hello and keeps the code and password from the server's
  // reply; both stay empty when it returns false. The help request is sent only when `problem` is
  // not empty, and its arrival is not awaited.
  bool Register(int port, const std::string& caPem, const std::string& machine = "RECEPTION-2",
                const std::string& problem = "") {
    AgentConfig c;
    c.wsUrl = "wss://127.0.0.1:" + std::to_string(port) + "/ws/agent";
    c.caPem = caPem;
    client->Connect(c);
    if (!Wait("open", 10000)) {
      // With a timeout of 0 the queue is still scanned once, so this picks up a close that has
      // already happened and adds its reason to the failure.
      auto closed = Wait("closed", 0);
      ADD_FAILURE() << "agent socket did not open: " << (closed ? (*closed)["reason"].dump() : "no event");
      return false;
    }
    HelloInfo info{"C102", "درمانگاه مهر", machine, "reception", "خانم رضایی", ""};
    client->Send(HelloMessage(info, SignalPerms{true, true, false}));
    auto code = Wait("code", 5000);
    if (!code) return false;
    // The local `code` is the whole message and hides the member, hence this->code.
    this->code = (*code)["code"];
    password = (*code)["password"];
    if (!problem.empty()) client->Send(RequestMessage(problem, SignalPerms{true, true, false}));
    return true;
  }

  // The next event of this type ("code", "ended", ... or "open", "closed", "binary").
  std::optional<json> Wait(const std::string& type, int timeoutMs) {
    // Takes the oldest event that matches and leaves the rest queued, so a test may wait for
    // messages in another order than they came. For example, "ice" messages that arrive during a
    // wait for "answer" are still there afterwards.
    std::unique_lock lock(mutex);
    // The deadline is set once, so a stream of events of other types wakes the loop but cannot
    // lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto it = events.begin(); it != events.end(); ++it) {
        // {"event": "open"} has no "type" and matches as "open"; a server message matches by its
        // "type", such as "ended".
        if (it->value("type", it->value("event", "")) == type) {
          json j = *it;
          events.erase(it);
          return j;
        }
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Neither waits nor removes anything. To show that something did not arrive, give it time first,
  // as the relay test does with its sleep.
  bool Has(const std::string& type) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.value("type", e.value("event", "")) == type) return true;
    return false;
  }
  void Send(const json& m) { client->Send(m); }
  bool SendBinary(const std::string& bytes) {
    std::vector<std::byte> v(bytes.size());
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return client->BinarySender()(v);
  }
  void Close() { client->Close(); }

  std::string code, password;

 private:
  // Holds the same mutex that Wait releases while it sleeps, so an event cannot slip in unseen
  // between its scan and its wait.
  void Push(json j) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(j));
    cv.notify_all();
  }
  std::unique_ptr<SignalClient> client;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<json> events;
};

// The certificates are made once and shared by the whole suite, but SetUp gives each test a server
// of its own, so lockouts, queues and codes do not carry over. A test that needs other settings
// calls Start again, which replaces that server.
class ServerProtocol : public testing::Test {
 protected:
  // The pointer is set even when no certificates could be made; the optional inside is then empty,
  // and Start reports it before anything reads it.
  static void SetUpTestSuite() { certs = new std::optional<TestCerts>(MakeTestCerts()); }
  static void TearDownTestSuite() {
    if (*certs) RemoveTestCerts(**certs);
    delete certs;
  }

  void SetUp() override { Start(""); }

  // `extra` is added configuration text, one "key = value" line with its newline. A failed ASSERT
  // leaves only this function: from SetUp that keeps the test body from running, but a test that
  // calls Start itself carries on after the failure.
  void Start(const std::string& extra) {
    ASSERT_TRUE(*certs) << "openssl could not make test certificates";
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->Start((*certs)->serverCertFile, (*certs)->serverKeyFile, extra)) << "server did not start";
  }

  // A technician's client, logged in as `name`.
  std::unique_ptr<NodeScript> Tech(const std::string& name = "sara", bool webrtc = false) {
    // Returns null when any step fails, so callers must check it. The login is finished on return,
    // and the tests can send "connect" at once.
    auto t = std::make_unique<NodeScript>();
    if (!t->Start("server_technician.js")) return nullptr;
    if (webrtc) t->Command({{"cmd", "webrtc"}, {"bindAddress", "127.0.0.1"}});
    t->Command({{"cmd", "open"}, {"url", Url("/ws/tech")}, {"ca", (*certs)->caFile}});
    if (!t->WaitFor([](const json& e) { return e["ev"] == "open"; }, 10000)) return nullptr;
    // Only "sara" and "reza" can log in here, because every name other than "sara" is sent reza's
    // password.
    t->Command({{"cmd", "send"},
                {"msg", {{"type", "login"},
                         {"name", name},
                         {"password", name == "sara" ? ServerProcess::kSaraPassword : "reza-password-2"}}}});
    // A null return says nothing about the cause, so what the technician saw and what the server
    // logged are added to the test's output.
    if (!t->WaitMsg("login-ok", 10000)) {
      for (const auto& e : t->Events()) ADD_FAILURE() << "technician: " << e.dump();
      for (const auto& l : server->Log().Lines()) ADD_FAILURE() << "server: " << l;
      return nullptr;
    }
    return t;
  }
  std::string Url(const std::string& path) { return "wss://localhost:" + std::to_string(server->Port()) + path; }
  static void Say(NodeScript& t, const json& m) { t.Command({{"cmd", "send"}, {"msg", m}}); }
  // The queue entry of this computer, once it is there.
  std::optional<json> Queued(NodeScript& t, const std::string& machine) {
    auto q = t.WaitFor(
        [&](const json& e) {
          // The type is checked before "requests" is read, since other messages need not have that
          // list. A queue without this computer is passed over and the wait goes on to a later
          // one.
          if (e["ev"] != "msg" || e["msg"].value("type", "") != "queue") return false;
          for (const auto& r : e["msg"]["requests"])
            if (r["machineName"] == machine) return true;
          return false;
        },
        10000);
    if (!q) return std::nullopt;
    // WaitFor hands back the whole event, so the matching entry is looked up a second time.
    for (const auto& r : (*q)["msg"]["requests"])
      if (r["machineName"] == machine) return r;
    return std::nullopt;
  }

  static std::optional<TestCerts>* certs;
  std::unique_ptr<ServerProcess> server;
};

std::optional<TestCerts>* ServerProtocol::certs = nullptr;

}  // namespace

TEST_F(ServerProtocol, RegistrationQueueAndConnectByRequestWithRealNegotiation) {
  Agent agent;
  ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem, "RECEPTION-2", "چاپگر کار نمی‌کند"));
  EXPECT_EQ(agent.code.size(), 9u);
  auto tech = Tech("sara", true);
  ASSERT_TRUE(tech);
  auto entry = Queued(*tech, "RECEPTION-2");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["problem"], "چاپگر کار نمی‌کند");
  EXPECT_EQ((*entry)["userName"], "خانم رضایی");
  EXPECT_EQ((*entry)["clinicName"], "درمانگاه مهر");

  Say(*tech, {{"type", "connect"}, {"requestNo", (*entry)["requestNo"]}});
  auto request = agent.Wait("connect-request", 5000);
  ASSERT_TRUE(request);
  ConnectRequest parsed = ParseConnectRequest(*request);
  EXPECT_EQ(parsed.technician, "سارا");
  // The queue carries the request number as a JSON integer, while the parsed connect request holds
  // it as text, so one side is converted.
  EXPECT_EQ(parsed.requestNo, std::to_string((*entry)["requestNo"].get<int64_t>()));
  ASSERT_TRUE(tech->WaitMsg("connecting", 5000));

  // The agent's real peer connection negotiates through the server.
  rtc::Configuration rc;
  rc.bindAddress = "127.0.0.1";
  auto pc = std::make_shared<rtc::PeerConnection>(rc);
  // Both handlers are set before the data channel is created, because creating it is what starts
  // the negotiation and produces the offer. They use `agent`, which is declared earlier and so
  // outlives the connection.
  pc->onLocalDescription([&](rtc::Description d) { agent.Send(OfferMessage(d.sdp())); });
  pc->onLocalCandidate([&](rtc::Candidate c) { agent.Send(IceMessage(c.candidate(), c.mid())); });
  std::atomic<bool> open{false};
  // Registration offered two permissions but consent grants only the first. The technician must be
  // told what was granted, so "keyboard" has to come out false.
  agent.Send(ConsentAcceptMessage(SignalPerms{true, false, false}));
  auto consent = tech->WaitMsg("consent", 5000);
  ASSERT_TRUE(consent);
  EXPECT_EQ((*consent)["result"], "accepted");
  EXPECT_EQ((*consent)["keyboard"], false);
  // The channel is created only after the technician has seen the consent, so the offer cannot
  // overtake it.
  auto ctrl = pc->createDataChannel("ctrl");
  ctrl->onOpen([&] { open = true; });
  auto answer = agent.Wait("answer", 10000);
  ASSERT_TRUE(answer);
  pc->setRemoteDescription(rtc::Description(ReadString(*answer, "sdp"), "answer"));
  // Candidates are added after the remote description, which they depend on; early ones have
  // waited in the queue. Each round ends with a wait of 10 ms that finds nothing, so 200 rounds
  // give the channel at least about 2 seconds to open.
  for (int i = 0; i < 200 && !open; ++i) {
    while (auto ice = agent.Wait("ice", 10)) {
      std::string mid = ReadString(*ice, "sdpMid");
      pc->addRemoteCandidate(rtc::Candidate(ReadString(*ice, "candidate"), mid.empty() ? "0" : mid));
    }
  }
  EXPECT_TRUE(open.load());
  // The agent's side being open is only half of it; the technician must also report the channel
  // under the same label.
  EXPECT_TRUE(tech->WaitFor([](const json& e) { return e["ev"] == "channel" && e["label"] == "ctrl"; }, 5000));

  Say(*tech, {{"type", "end"}});
  auto ended = agent.Wait("ended", 5000);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "technician-ended");
  ctrl->close();
  pc->close();

  std::string sessions = server->Admin("list-sessions");
  EXPECT_NE(sessions.find("direct"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("technician-ended"), std::string::npos) << sessions;
  // The log never carries the code, its password or a token.
  for (const auto& line : server->Log().Lines()) {
    EXPECT_EQ(line.find(agent.code), std::string::npos) << line;
    EXPECT_EQ(line.find(agent.password), std::string::npos) << line;
    EXPECT_EQ(line.find(ServerProcess::kSaraPassword), std::string::npos) << line;
  }
}

TEST_F(ServerProtocol, CodeExpiresAndIsRenewedThroughTheAgentsAnswer) {
  // Drops the server from SetUp before another is started with codes that live one second.
  server.reset();
  Start("code_ttl = 1\n");
  Agent agent;
  ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem));
  std::string first = agent.code;
  ASSERT_TRUE(agent.Wait("code-expired", 5000));
  // The server announces the expiry but the new code comes only in answer to this message, so the
  // test has to send it as the agent would.
  agent.Send(NewCodeMessage());
  auto fresh = agent.Wait("code", 5000);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["code"], first);
  // The new pair connects; a late old one does not.
  auto tech = Tech();
  ASSERT_TRUE(tech);
  // agent.password still belongs to the first code: Register stored it, and Wait does not update
  // the members. This is therefore a complete old pair, not a mix of old and new.
  Say(*tech, {{"type", "connect"}, {"code", first}, {"password", agent.password}});
  EXPECT_EQ((*tech->WaitMsg("connect-failed", 5000))["reason"], "bad-code");
  Say(*tech, {{"type", "connect"}, {"code", (*fresh)["code"]}, {"password", (*fresh)["password"]}});
  ASSERT_TRUE(tech->WaitMsg("connecting", 5000));
  ASSERT_TRUE(agent.Wait("connect-request", 5000));
}

TEST_F(ServerProtocol, ConsentAnswersReachTheTechnician) {
  struct Case {
    json answer;
    const char* result;
  } cases[] = {
      {ConsentDenyMessage(false), "denied"},
      {ConsentDenyMessage(true), "timeout"},
  };
  // One technician socket serves both cases, so the second also shows that a refused request
  // leaves the technician free to connect again.
  auto tech = Tech();
  ASSERT_TRUE(tech);
  int n = 0;
  for (const auto& c : cases) {
    Agent agent;
    ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem, "PC" + std::to_string(++n)));
    Say(*tech, {{"type", "connect"}, {"code", agent.code}, {"password", agent.password}});
    ASSERT_TRUE(agent.Wait("connect-request", 5000));
    agent.Send(c.answer);
    auto consent = tech->WaitMsg("consent", 5000);
    ASSERT_TRUE(consent);
    EXPECT_EQ((*consent)["result"], c.result);
  }
}

TEST_F(ServerProtocol, RelayFramesAreForwardedByteExactWithinTheirSession) {
  // Two sessions run side by side under different accounts, so that a frame sent to the wrong one
  // has somewhere to turn up.
  Agent a1, a2;
  ASSERT_TRUE(a1.Register(server->Port(), (*certs)->caPem, "PC1"));
  ASSERT_TRUE(a2.Register(server->Port(), (*certs)->caPem, "PC2"));
  auto t1 = Tech("sara"), t2 = Tech("reza");
  ASSERT_TRUE(t1 && t2);
  Say(*t1, {{"type", "connect"}, {"code", a1.code}, {"password", a1.password}});
  Say(*t2, {{"type", "connect"}, {"code", a2.code}, {"password", a2.password}});
  ASSERT_TRUE(a1.Wait("connect-request", 5000) && a2.Wait("connect-request", 5000));
  a1.Send(ConsentAcceptMessage({}));
  a2.Send(ConsentAcceptMessage({}));
  ASSERT_TRUE(t1->WaitMsg("consent", 5000) && t2->WaitMsg("consent", 5000));

  // 88 characters with one "=" have the shape of 65 bytes in base64. The server is expected to
  // pass the key on in both directions before any frames flow.
  a1.Send(RelayKeyMessage(std::string(87, 'A') + "="));
  auto key = t1->WaitMsg("relay-key", 5000);
  ASSERT_TRUE(key);
  Say(*t1, {{"type", "relay-key"}, {"key", std::string(87, 'B') + "="}});
  ASSERT_TRUE(a1.Wait("relay-key", 5000));

  // Every byte value, and a frame of the largest size the agent sends.
  std::string small;
  for (int i = 0; i < 256; ++i) small += static_cast<char>(i);
  // 262144 + 17 = 262161 bytes. The fill starts 0, 131, 6, 137 and, as 131 is odd, goes through
  // all 256 values before it repeats, so a lost or shifted byte shows up.
  std::string big(262144 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xff);
  ASSERT_TRUE(a1.SendBinary(small));
  ASSERT_TRUE(a1.SendBinary(big));
  // The script reports frames as lowercase hex. The loop variable is unsigned so that bytes from
  // 0x80 up give an index of 0 to 15 after the shift: 0xAF becomes "af".
  auto toHex = [](const std::string& s) {
    static const char* h = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += {h[c >> 4], h[c & 15]};
    return o;
  };
  auto f1 = t1->WaitFor([](const json& e) { return e["ev"] == "binary"; }, 5000);
  auto f2 = t1->WaitFor([](const json& e) { return e["ev"] == "binary"; }, 5000);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ((*f1)["hex"], toHex(small));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 524322 digits.
  EXPECT_TRUE((*f2)["hex"] == toHex(big));
  t1->Command({{"cmd", "send-binary"}, {"hex", toHex(small + small)}});
  auto back = a1.Wait("binary", 5000);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["bytes"], small + small);
  // Nothing crossed into the other session.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Has looks only at what is already queued; the sleep above is what gives a stray frame the time
  // to arrive.
  EXPECT_FALSE(a2.Has("binary"));
  for (const auto& e : t2->Events()) EXPECT_NE(e["ev"], "binary");
}

TEST_F(ServerProtocol, EndsReachTheOtherSide) {
  // The technician's socket drops: the agent hears it.
  {
    Agent agent;
    ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem, "PC1"));
    auto tech = Tech();
    ASSERT_TRUE(tech);
    Say(*tech, {{"type", "connect"}, {"code", agent.code}, {"password", agent.password}});
    ASSERT_TRUE(agent.Wait("connect-request", 5000));
    agent.Send(ConsentAcceptMessage({}));
    ASSERT_TRUE(tech->WaitMsg("consent", 5000));
    tech->Command({{"cmd", "terminate"}});
    auto ended = agent.Wait("ended", 5000);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "technician-disconnected");
  }
  // The agent ends, with and without a reason, or goes away.
  struct Case {
    std::function<void(Agent&)> end;
    const char* reason;
  } cases[] = {
      {[](Agent& a) { a.Send(EndMessage()); }, "agent-ended"},
      {[](Agent& a) { a.Send(EndMessage("connection-lost")); }, "connection-lost"},
      {[](Agent& a) { a.Close(); }, "agent-disconnected"},
  };
  // The first technician's socket is gone, so a new one logs in and stays for all three cases;
  // each ended session must leave it able to start the next.
  auto tech = Tech();
  ASSERT_TRUE(tech);
  int n = 0;
  for (const auto& c : cases) {
    Agent agent;
    ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem, "PC" + std::to_string(++n)));
    Say(*tech, {{"type", "connect"}, {"code", agent.code}, {"password", agent.password}});
    ASSERT_TRUE(agent.Wait("connect-request", 5000));
    agent.Send(ConsentAcceptMessage({}));
    ASSERT_TRUE(tech->WaitMsg("consent", 5000));
    // Ends the session only after the technician has seen the consent, so the reason reported is
    // that of an accepted session and not of a pending request.
    c.end(agent);
    auto ended = tech->WaitMsg("ended", 5000);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], c.reason);
  }
}

// Failures for a name slow it (its owner still gets in); failures from an
// address lock the address.
TEST_F(ServerProtocol, LoginFailuresSlowTheNameAndLockTheAddressOverTheWire) {
  // Tech() is no use here, since it logs in and treats a refusal as a failure. This only opens the
  // socket.
  auto open = [&](NodeScript& t) {
    ASSERT_TRUE(t.Start("server_technician.js"));
    t.Command({{"cmd", "open"}, {"url", Url("/ws/tech")}, {"ca", (*certs)->caFile}});
    ASSERT_TRUE(t.WaitFor([](const json& e) { return e["ev"] == "open"; }, 10000));
  };
  NodeScript t;
  open(t);
  // Five failures for one name from one connection must still read "bad-credentials", and the
  // right password must then work. The long waits leave room for the answers being slowed.
  for (int i = 0; i < 5; ++i) {
    Say(t, {{"type", "login"}, {"name", "sara"}, {"password", "wrong"}});
    auto f = t.WaitMsg("login-failed", 10000);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["reason"], "bad-credentials");
  }
  Say(t, {{"type", "login"}, {"name", "sara"}, {"password", ServerProcess::kSaraPassword}});
  EXPECT_TRUE(t.WaitMsg("login-ok", 10000));
  NodeScript u;
  open(u);
  // Each name fails just once, so no single name builds up failures; what adds up is the address,
  // which both clients share. The reason is left unchecked because only the refusal matters until
  // the next login.
  for (int i = 0; i < 5; ++i) {
    Say(u, {{"type", "login"}, {"name", "nobody" + std::to_string(i)}, {"password", "wrong"}});
    ASSERT_TRUE(u.WaitMsg("login-failed", 10000));
  }
  Say(u, {{"type", "login"}, {"name", "sara"}, {"password", ServerProcess::kSaraPassword}});
  auto f = u.WaitMsg("login-failed", 10000);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["reason"], "locked");
  // The right password is refused as well, with more than 800 seconds, over 13 minutes, still to
  // wait.
  EXPECT_GT((*f)["retryAfterSeconds"].get<int>(), 800);
}

TEST_F(ServerProtocol, ConsoleFilesAndForeignOrigins) {
  // Written while the server is already running, so the page must be found without a restart.
  std::ofstream(server->Dir() + "/console/index.html") << "<!doctype html><title>کنسول</title>";
  NodeScript t;
  ASSERT_TRUE(t.Start("server_technician.js"));
  std::string base = "https://localhost:" + std::to_string(server->Port());
  t.Command({{"cmd", "get"}, {"url", base + "/"}, {"ca", (*certs)->caFile}});
  auto r = t.WaitFor([](const json& e) { return e["ev"] == "http"; }, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"], "<!doctype html><title>کنسول</title>");
  EXPECT_EQ((*r)["headers"]["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ((*r)["headers"]["x-content-type-options"], "nosniff");
  EXPECT_NE((*r)["headers"].value("content-security-policy", "").find("frame-ancestors 'none'"), std::string::npos);
  // The path is given apart from the URL because URL parsing would fold "/../server.conf" into
  // "/server.conf", and the server would never see the dots.
  t.Command({{"cmd", "get"}, {"url", base + "/"}, {"rawPath", "/../server.conf"}, {"ca", (*certs)->caFile}});
  r = t.WaitFor([](const json& e) { return e["ev"] == "http"; }, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 400);
  t.Command({{"cmd", "get"}, {"url", base + "/"}, {"method", "POST"}, {"ca", (*certs)->caFile}});
  r = t.WaitFor([](const json& e) { return e["ev"] == "http"; }, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 405);
  // A page of another site cannot open the technician socket.
  t.Command({{"cmd", "open"}, {"url", Url("/ws/tech")}, {"ca", (*certs)->caFile}, {"origin", "https://evil.example"}});
  // Waits for either outcome, so a socket that is wrongly accepted fails the check below at once
  // instead of running into the timeout.
  auto refused = t.WaitFor([](const json& e) { return e["ev"] == "refused" || e["ev"] == "open"; }, 10000);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ev"], "refused");
  EXPECT_EQ((*refused)["status"], 403);
}

// The same server on PostgreSQL: the accounts, a login, the queue and a
// session's record go through the database server.
TEST_F(ServerProtocol, ServesALoginAndAConnectOnPostgreSQL) {
  PgCluster pg;
  std::string why;
  // A machine without PostgreSQL skips this test rather than failing it.
  if (!pg.Start(why)) GTEST_SKIP() << why;
  const std::string db = pg.NewDatabase();
  ASSERT_FALSE(db.empty());
  // Replaces the server from SetUp with one that uses the new database, reached through the
  // cluster's socket.
  Start("postgresql = " + pg.Conninfo(db) + "\n");
  Agent agent;
  ASSERT_TRUE(agent.Register(server->Port(), (*certs)->caPem, "RECEPTION-2", "چاپگر"));
  auto tech = Tech("sara");
  ASSERT_TRUE(tech);
  auto entry = Queued(*tech, "RECEPTION-2");
  ASSERT_TRUE(entry);
  Say(*tech, {{"type", "connect"}, {"requestNo", (*entry)["requestNo"]}});
  ASSERT_TRUE(agent.Wait("connect-request", 5000));
  ASSERT_TRUE(tech->WaitMsg("connecting", 5000));
  // The technician leaves without sending "end" and before the agent has answered; the last query
  // checks that the session is still closed in the record.
  tech.reset();
  // The server belongs to the fixture and outlives `pg`, so it is also stopped here before the
  // cluster is taken away.
  server->Stop();  // its writer finishes before it exits
  // Two accounts, sara and reza. value_or("") turns a failed query or a NULL into a plain
  // mismatch.
  EXPECT_EQ(pg.Value(db, "SELECT count(*) FROM technicians").value_or(""), "2");
  EXPECT_EQ(pg.Value(db, "SELECT problem FROM requests").value_or(""), "چاپگر");
  EXPECT_EQ(pg.Value(db, "SELECT t.name FROM sessions s JOIN technicians t ON t.id = s.technician_id").value_or(""),
            "sara");
  EXPECT_EQ(pg.Value(db, "SELECT count(*) FROM sessions WHERE ended_at IS NULL").value_or(""), "0");
}

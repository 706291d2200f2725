// LAN requests against the real application: its listener on loopback, its
// windows offscreen, the scripted viewer (ws and node-datachannel) as the
// technician's side and the scriptable support server for the server path.
#include <signal.h>

#include <atomic>

#include "app/app_texts.h"
#include "app/app_fixture.h"
#include "lan/lan_viewer_script.h"
#include "lan/listener/lan_guard.h"
#include "lan/listener/lan_server.h"
#include "support/display.h"

using nlohmann::json;

namespace {

json Hello(const std::string& password, const std::string& machine = "PC-12", const std::string& tech = "مریم") {
  return {{"type", "lan-hello"}, {"machine", machine}, {"user", "tech"}, {"technician", tech},
          {"agentVersion", "0.2.0"}, {"password", password}};
}

const json kPeer = {{"bindAddress", "127.0.0.1"}};

class AppLan : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The listener's limits run on this clock: minutes pass in a moment.
    adjustOptions = [c = clock](AppOptions& o) { o.lanClock = [c] { return c->load(); }; };
    ASSERT_TRUE(viewer.Start());
  }
  void Advance(uint64_t ms) { *clock += ms; }
  void TearDown() override {
    viewer.Stop();
    AppFixture::TearDown();
  }

  AgentConfig LanConfig(bool lanOnly = true) {
    AgentConfig c = BaseConfig();
    c.lanPort = FreeLoopbackPort();
    c.lanOnly = lanOnly;
    return c;
  }
  void StartLan(bool lanOnly = true) {
    StartApp(LanConfig(lanOnly));
    ASSERT_GT(app->LanPort(), 0);
    if (lanOnly) {
      ASSERT_TRUE(Shows(kLanReady));
    }
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(app->LanPort()) + "/lan"; }

  // Opens `conn` (from `from`, a loopback address) and sends a hello;
  // returns the agent's first answer.
  std::optional<json> Ask(int conn, const json& hello, const json& peer = nullptr, const std::string& from = "") {
    json open = {{"cmd", "open"}, {"conn", conn}, {"url", Url()}};
    if (!peer.is_null()) open["peer"] = peer;
    if (!from.empty()) open["localAddress"] = from;
    viewer.Command(open);
    if (!viewer.WaitOpen(conn, 10000, Pump)) return std::nullopt;
    viewer.Send(conn, hello);
    return viewer.WaitMessage(conn, 10000, Pump);
  }
  // The agent answered `expected` and closed the socket.
  void ExpectRefused(int conn, const json& hello, const json& expected) {
    auto reply = Ask(conn, hello);
    ASSERT_TRUE(reply) << "no reply on " << conn;
    EXPECT_EQ(*reply, expected);
    EXPECT_TRUE(viewer.WaitClosed(conn, 10000, Pump));
  }
  void ToLanConsent(int conn, const json& hello = Hello(""), const json& peer = nullptr) {
    auto reply = Ask(conn, hello, peer);
    ASSERT_TRUE(reply);
    ASSERT_EQ(*reply, json({{"type", "waiting"}}));
    ASSERT_EQ(app->State(), AgentState::LanConsentPending);
  }
  // Accepted, offered, answered, and a first screen frame arrived.
  void ExpectSessionRuns(int conn) {
    auto offer = viewer.WaitMessage(conn, 10000, Pump);
    ASSERT_TRUE(offer);
    ASSERT_EQ((*offer)["type"], "offer");
    EXPECT_EQ((*offer)["sdp"].get<std::string>().find("turn:"), std::string::npos);
    ASSERT_TRUE(viewer.WaitFor(LanViewerScript::IsEvent("frame"), 30000, Pump)) << "no frame reached the viewer";
    EXPECT_EQ(app->State(), AgentState::InLanSession);
    // The answer is applied: the placeholder gave way to the code.
    ASSERT_TRUE(PumpUntil([&] { return app->Banner()->Text().find(kCodePlaceholder) == std::string::npos; }, 5000,
                          Pump));
  }

  // A guessing client at full speed for `ms` of real time; its replies by type.
  json Guess(const std::vector<std::string>& addresses, int ms) {
    viewer.Command({{"cmd", "guess"}, {"url", Url()}, {"addresses", addresses}, {"perAddress", 2}, {"ms", ms}});
    auto done = viewer.WaitFor(LanViewerScript::IsEvent("guessed"), ms + 20000, Pump);
    return done ? *done : json();
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<std::atomic<uint64_t>> clock = std::make_shared<std::atomic<uint64_t>>(1'000'000'000);
  LanViewerScript viewer;
};

TEST_F(AppLan, RightPasswordAdmitsOnceAndIsReplacedAtOnce) {
  RAVO_SKIP_WITHOUT_DISPLAY();  // the session streams the screen
  StartLan();
  const std::string first = app->LanPassword();
  ASSERT_EQ(first.size(), 6u);
  EXPECT_TRUE(Shows(first));
  Snap("lan-6-ready");

  auto reply = Ask(1, Hello(first, "PC-12", ""), kPeer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json({{"type", "accepted"}, {"mouse", true}, {"keyboard", true}}));
  EXPECT_NE(app->LanPassword(), first);
  EXPECT_EQ(app->State(), AgentState::InLanSession);
  // Without a technician name the banner names the computer.
  EXPECT_NE(app->Banner()->Text().find("PC-12 (127.0.0.1)"), std::string::npos) << app->Banner()->Text();
  EXPECT_NE(ReadLog().find("lan: connected with the LAN password from 127.0.0.1"), std::string::npos);
  ExpectSessionRuns(1);
  Snap("lan-5-session");
  // No "waiting" was sent: accepted, then offer, then candidates.
  auto raw = viewer.RawMessages(1);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(json::parse(raw[1]).value("type", ""), "offer") << raw[1];

  // Busy during the session, even with the right (new) password.
  ExpectRefused(2, Hello(app->LanPassword()), {{"type", "busy"}});
  EXPECT_EQ(app->State(), AgentState::InLanSession);

  viewer.Send(1, {{"type", "end"}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(viewer.WaitClosed(1, 10000, Pump));
  EXPECT_FALSE(app->StreamerRunning());
  EXPECT_FALSE(app->Banner()->isVisible());
  EXPECT_TRUE(ShowsExact(std::string(kLanTechnicianEnded) + kLanReadyAgain));
  EXPECT_TRUE(Shows(app->LanPassword()));
  Snap("lan-6-ended");

  // The used password is wrong now.
  ExpectRefused(3, Hello(first), {{"type", "denied"}, {"reason", "bad-password"}});
  // The log never holds a password.
  const std::string log = ReadLog();
  EXPECT_EQ(log.find(first), std::string::npos);
  EXPECT_EQ(log.find(app->LanPassword()), std::string::npos);
}

TEST_F(AppLan, EmptyPasswordAsksTheUserWhoMayRefuse) {
  StartLan();
  const std::string password = app->LanPassword();
  ToLanConsent(1);
  EXPECT_TRUE(Shows("PC-12 (127.0.0.1)"));
  EXPECT_TRUE(Shows("مریم"));
  EXPECT_EQ(app->LanPassword(), password);
  Snap("lan-4-consent");
  app->Callbacks().denyConsent();
  auto denied = viewer.WaitMessage(1, 10000, Pump);
  ASSERT_TRUE(denied);
  EXPECT_EQ(viewer.RawMessages(1).back(), R"({"type":"denied"})");
  EXPECT_TRUE(viewer.WaitClosed(1, 10000, Pump));
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_TRUE(ShowsExact(std::string(kDeniedByUser) + kLanReadyAgain));
  // A hello without any password member asks too (once the refused
  // address's quiet time is over).
  Advance(LanGuard::kQuietMs);
  ToLanConsent(2, {{"type", "lan-hello"}});
  EXPECT_TRUE(Shows("127.0.0.1"));
}

TEST_F(AppLan, FiveWrongPasswordsReplaceIt) {
  StartLan();
  const std::string old = app->LanPassword();
  const std::string wrong = old == "000000" ? "000001" : "000000";
  for (int i = 1; i <= 5; ++i) {
    // Past the address's wait and with a check to spare, every guess is checked.
    Advance(LanGuard::kMaxWaitMs);
    ExpectRefused(i, Hello(wrong), {{"type", "denied"}, {"reason", "bad-password"}});
    if (i < 5) {
      EXPECT_EQ(app->LanPassword(), old);
    }
  }
  EXPECT_NE(app->LanPassword(), old);
  EXPECT_TRUE(Shows(app->LanPassword()));
  Advance(LanGuard::kMaxWaitMs);
  ExpectRefused(6, Hello(old), {{"type", "denied"}, {"reason", "bad-password"}});
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_NE(ReadLog().find("lan: wrong password from 127.0.0.1"), std::string::npos);
}

TEST_F(AppLan, BusyWhileAskingAndTheRequesterAskingAgainWithdraws) {
  StartLan();
  ToLanConsent(1);
  ExpectRefused(2, Hello(""), {{"type", "busy"}});
  ExpectRefused(3, Hello(app->LanPassword()), {{"type", "busy"}});
  EXPECT_EQ(app->State(), AgentState::LanConsentPending);
  // Messages of other sockets change nothing.
  viewer.Open(4, Url());
  ASSERT_TRUE(viewer.WaitOpen(4, 10000, Pump));
  viewer.Send(4, {{"type", "end"}});
  viewer.Send(4, {{"type", "answer"}, {"sdp", "v=0"}});
  Settle();
  EXPECT_EQ(app->State(), AgentState::LanConsentPending);
  // The requester's second hello: busy, and its request is gone.
  viewer.Send(1, Hello(""));
  auto busy = viewer.WaitMessage(1, 10000, Pump);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, json({{"type", "busy"}}));
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(ShowsExact(std::string(kLanRequestWithdrawn) + kLanReadyAgain));
}

TEST_F(AppLan, BusyDuringServerConsentAndServerSession) {
  AgentConfig c = LanConfig(false);
  ToRegistered(c);
  server.Command({{"cmd", "tech"}});
  ToConsent("علی");
  ExpectRefused(1, Hello(""), {{"type", "busy"}});
  EXPECT_EQ(app->State(), AgentState::ConsentPending);
  app->Callbacks().acceptConsent();
  ASSERT_EQ(app->State(), AgentState::InSession);
  ExpectRefused(2, Hello(app->LanPassword()), {{"type", "busy"}});
  EXPECT_EQ(app->State(), AgentState::InSession);
}

TEST_F(AppLan, PendingServerRequestIsTakenOver) {
  ToRegistered(LanConfig(false));
  app->Callbacks().sendRequest("چاپگر");
  ASSERT_TRUE(WaitAgent("request"));
  ASSERT_EQ(app->State(), AgentState::RequestSent);
  ToLanConsent(1, Hello("", "PC-7", "رضا"));
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("agent-closed"), 10000, Pump)) << "the server connection stayed";
  EXPECT_TRUE(Shows("PC-7 (127.0.0.1)"));
  // Not LAN-only: the endings offer to connect to the server again.
  viewer.Command({{"cmd", "close"}, {"conn", 1}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(ShowsExact(kLanRequestWithdrawn));
}

TEST_F(AppLan, CountdownExpiryDeniesWithTimeout) {
  StartLan();
  ToLanConsent(1);
  for (int i = 0; i < 59; ++i) app->Callbacks().tick();
  EXPECT_EQ(app->State(), AgentState::LanConsentPending);
  app->Callbacks().tick();
  auto denied = viewer.WaitMessage(1, 10000, Pump);
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, json({{"type", "denied"}, {"reason", "timeout"}}));
  EXPECT_TRUE(viewer.WaitClosed(1, 10000, Pump));
  EXPECT_TRUE(ShowsExact(std::string(kDeniedByTimeout) + kLanReadyAgain));
  // A prompt left to run out quiets its address like a refusal.
  ExpectRefused(2, Hello(""), {{"type", "busy"}});
  EXPECT_EQ(app->State(), AgentState::Ended);
}

TEST_F(AppLan, ViewerLeavingDuringThePromptWithdrawsIt) {
  StartLan();
  // Closing the socket, and saying "end" first, both withdraw.
  ToLanConsent(1);
  viewer.Command({{"cmd", "terminate"}, {"conn", 1}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(ShowsExact(std::string(kLanRequestWithdrawn) + kLanReadyAgain));
  ToLanConsent(2);
  viewer.Send(2, {{"type", "end"}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(viewer.WaitClosed(2, 10000, Pump));
  EXPECT_TRUE(ShowsExact(std::string(kLanRequestWithdrawn) + kLanReadyAgain));
}

TEST_F(AppLan, UserAllowsThenEndsTheSession) {
  RAVO_SKIP_WITHOUT_DISPLAY();  // the session streams the screen
  StartLan();
  ToLanConsent(1, Hello(""), kPeer);
  app->Callbacks().acceptConsent();
  auto accepted = viewer.WaitMessage(1, 10000, Pump);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["type"], "accepted");
  // The banner names the technician; the requester is on the session page.
  EXPECT_NE(app->Banner()->Text().find("مریم"), std::string::npos);
  EXPECT_TRUE(Shows("PC-12 (127.0.0.1)"));
  ExpectSessionRuns(1);
  app->Callbacks().endSession();
  EXPECT_EQ(app->State(), AgentState::Ended);
  ASSERT_TRUE(viewer.WaitClosed(1, 10000, Pump));
  EXPECT_EQ(viewer.RawMessages(1).back(), R"({"type":"end"})");
  EXPECT_TRUE(ShowsExact(std::string(kEndedByUser) + kLanReadyAgain));
}

TEST_F(AppLan, SilentPeerAfterConnectingEndsAsConnectionLost) {
  RAVO_SKIP_WITHOUT_DISPLAY();  // the session streams the screen
  StartLan();
  ToLanConsent(1, Hello(""), kPeer);
  app->Callbacks().acceptConsent();
  ASSERT_TRUE(viewer.WaitMessage(1, 10000, Pump));  // "accepted"
  ExpectSessionRuns(1);
  // The viewer's process stops answering: its peer falls silent while its
  // socket stays open (the kernel keeps what the agent sends).
  ASSERT_EQ(kill(viewer.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitState(AgentState::Ended, 60000));
  kill(viewer.Pid(), SIGCONT);
  EXPECT_TRUE(ShowsExact(std::string(kLanLinkLost) + kLanReadyAgain));
  ASSERT_TRUE(viewer.WaitClosed(1, 15000, Pump));
  bool sawEnd = false;
  for (const auto& raw : viewer.RawMessages(1)) sawEnd |= raw == R"({"reason":"connection-lost","type":"end"})";
  EXPECT_TRUE(sawEnd);
}

TEST_F(AppLan, NoDirectPathEndsAsUnreachable) {
  StartLan();
  ToLanConsent(1, Hello(""), {{"bindAddress", "127.0.0.1"}, {"dropCandidates", true}});
  app->Callbacks().acceptConsent();
  // No relay on the LAN: ICE gives up and the session ends as a failure.
  ASSERT_TRUE(WaitState(AgentState::Ended, 90000));
  EXPECT_TRUE(ShowsExact(std::string(kLanDirectFailed) + kLanReadyAgain));
  ASSERT_TRUE(viewer.WaitClosed(1, 15000, Pump));
  EXPECT_EQ(viewer.RawMessages(1).back(), R"({"reason":"connection-lost","type":"end"})");
}

TEST_F(AppLan, BadInputAndAFloodLeaveTheAgentServing) {
  RAVO_SKIP_WITHOUT_DISPLAY();  // the session streams the screen
  StartLan();
  const std::string password = app->LanPassword();
  // Eight sockets, two from each of four addresses.
  for (int conn = 1; conn <= 8; ++conn) {
    viewer.Command({{"cmd", "open"}, {"conn", conn}, {"url", Url()},
                    {"localAddress", "127.0.0." + std::to_string(1 + (conn - 1) / 2)}});
    ASSERT_TRUE(viewer.WaitOpen(conn, 10000, Pump));
  }
  // A third from one of them is closed at once.
  viewer.Open(9, Url());
  ASSERT_TRUE(viewer.WaitClosed(9, 10000, Pump));
  Settle(300);
  for (int conn = 1; conn <= 8; ++conn) ASSERT_EQ(viewer.Count(LanViewerScript::IsEvent("closed", conn)), 0) << conn;

  viewer.Command({{"cmd", "send-binary"}, {"conn", 1}, {"hex", "7b2274797065223a226c616e2d68656c6c6f227d"}});
  for (const char* bad : {"not json", "[1]", "\"x\"", "17", "{\"type\":7}", "{\"type\":\"offer\",\"sdp\":1}"})
    viewer.Command({{"cmd", "send-raw"}, {"conn", 1}, {"text", bad}});
  viewer.Command({{"cmd", "send-raw"}, {"conn", 2}, {"text", std::string(70000, ' ')}});
  ASSERT_TRUE(viewer.WaitClosed(2, 10000, Pump)) << "an oversized message must end its socket";
  Settle();
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_TRUE(viewer.RawMessages(1).empty());

  // 10,000 hellos from the 8 sockets' worth of connections (one was closed).
  viewer.Command({{"cmd", "flood"}, {"conns", {1, 3, 4, 5, 6, 7, 8, 10}}, {"count", 1250}, {"msg", Hello("")}});
  viewer.Open(10, Url());
  ASSERT_TRUE(viewer.WaitFor(LanViewerScript::IsEvent("flooded"), 30000, Pump));
  // One of them was asked about; every other got "busy" and was dropped.
  ASSERT_TRUE(PumpUntil(
      [&] {
        int closed = 0;
        for (int c : {1, 3, 4, 5, 6, 7, 8})
          closed += viewer.Count([c](const json& e) { return e.value("ev", "") == "closed" && e.value("conn", -1) == c; });
        return closed == 7;
      },
      30000, Pump));
  Settle(500);
  EXPECT_EQ(app->LanPassword(), password);
  // The request the flood left (if any) is withdrawn; then a proper viewer is served.
  if (app->State() == AgentState::LanConsentPending) app->Callbacks().denyConsent();
  EXPECT_EQ(app->State(), AgentState::Ended);
  Advance(LanGuard::kQuietMs);
  auto reply = Ask(20, Hello(password), kPeer);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "accepted");
  ExpectSessionRuns(20);
}


// A guesser at full speed from four addresses, two sockets each: only the
// shared checks are made (three at once, then one a minute), the user is
// told once, the log grows by a few lines a minute, and the right password
// afterwards leads to the consent prompt.
TEST_F(AppLan, GuessingAtFullSpeedIsBoundedForEveryone) {
  StartLan();
  const std::string password = app->LanPassword();
  const std::vector<std::string> from = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const size_t logBefore = ReadLog().size();

  json first = Guess(from, 3000);
  ASSERT_TRUE(first.is_object()) << "the guesser did not finish";
  std::cerr << "guessing, first 3 s: " << first.dump() << "\n";
  const int checkedFirst = first["replies"].value("denied:bad-password", 0);
  EXPECT_EQ(checkedFirst, LanGuard::kCheckBurst);
  EXPECT_GT(first.value("attempts", 0), 100) << "the guesser was not at full speed";
  EXPECT_EQ(first["replies"].value("accepted", 0), 0);
  EXPECT_EQ(first["replies"].value("waiting", 0), 0);
  EXPECT_EQ(app->State(), AgentState::Ended);
  // Five checks rotate the password; three did not.
  EXPECT_EQ(app->LanPassword(), password);

  // Ten more minutes of guessing, a minute at a time: one check a minute.
  int checked = checkedFirst, attempts = first.value("attempts", 0);
  for (int minute = 1; minute <= 10; ++minute) {
    Advance(60 * 1000);
    json round = Guess(from, 400);
    ASSERT_TRUE(round.is_object());
    checked += round["replies"].value("denied:bad-password", 0);
    attempts += round.value("attempts", 0);
    EXPECT_EQ(round["replies"].value("accepted", 0), 0);
  }
  std::cerr << "guessing over 11 simulated minutes: " << attempts << " attempts, " << checked << " checked\n";
  EXPECT_LE(checked, LanGuard::kCheckBurst + 10);
  EXPECT_GE(checked, LanGuard::kCheckBurst + 8);

  // The user sees it once: one notice on the window, one log line.
  Settle(1200);
  const std::string log = ReadLog();
  EXPECT_EQ(Count(log, "a burst of wrong LAN passwords"), 1);
  EXPECT_TRUE(Shows(kLanGuessingNotice));
  Snap("lan-guessing-notice");
  // Each minute adds at most the first line and a summary of the sockets and
  // of the refusals (and a rotation now and then).
  const std::string grown = log.substr(logBefore);
  const int lines = Count(grown, "\n");
  std::cerr << "log grew by " << grown.size() << " bytes, " << lines << " lines, for " << attempts << " attempts\n";
  EXPECT_LE(lines, 4 * 11 + 4);
  EXPECT_NE(grown.find("more refused LAN requests in the last"), std::string::npos);
  EXPECT_EQ(grown.find(password), std::string::npos);

  // The right password during the burst: the user is asked, and it is spent.
  Advance(LanGuard::kCheckRefillMs);
  const std::string right = app->LanPassword();
  auto reply = Ask(30, Hello(right), nullptr, "127.0.0.9");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json({{"type", "waiting"}}));
  EXPECT_EQ(app->State(), AgentState::LanConsentPending);
  EXPECT_NE(app->LanPassword(), right);
  app->Callbacks().denyConsent();

  // An hour without wrong passwords ends it; the notice goes.
  Advance(LanGuard::kAlarmHoldMs);
  ASSERT_TRUE(PumpUntil([&] { return !Shows(kLanGuessingNotice); }, 3000, Pump));
}

// Sockets that never say hello, two from each of four addresses, fill the
// listener; a third from one address is closed at once. A viewer from
// another address is served meanwhile: the oldest idle socket makes room.
// Once their time is up the idle ones are closed; the requester stays.
TEST_F(AppLan, IdleSocketsAreClosedAndAViewerIsServed) {
  StartLan();
  auto open = [&](int conn, const char* from) {
    viewer.Command({{"cmd", "open"}, {"conn", conn}, {"url", Url()}, {"localAddress", from}});
  };
  int conn = 1;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int k = 0; k < 2; ++k, ++conn) {
      open(conn, from);
      ASSERT_TRUE(viewer.WaitOpen(conn, 10000, Pump)) << from;
      // One after the other, so that "oldest" means socket 1.
      Advance(1);
    }
    if (conn == 3) {
      open(20, from);
      ASSERT_TRUE(viewer.WaitClosed(20, 10000, Pump)) << "a third socket from one address stayed";
    }
  }
  Settle(300);
  for (int c = 1; c <= 8; ++c) EXPECT_EQ(viewer.Count(LanViewerScript::IsEvent("closed", c)), 0) << c;

  auto reply = Ask(22, Hello(""), nullptr, "127.0.0.6");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json({{"type", "waiting"}}));
  ASSERT_TRUE(viewer.WaitClosed(1, 5000, Pump)) << "the oldest idle socket stayed";
  for (int c = 2; c <= 8; ++c) EXPECT_EQ(viewer.Count(LanViewerScript::IsEvent("closed", c)), 0) << c;

  Advance(LanServer::kHelloTimeoutMs);
  for (int c = 2; c <= 8; ++c) ASSERT_TRUE(viewer.WaitClosed(c, 5000, Pump)) << "socket " << c << " stayed";
  Settle(300);
  EXPECT_EQ(viewer.Count(LanViewerScript::IsEvent("closed", 22)), 0);
  EXPECT_EQ(app->State(), AgentState::LanConsentPending);
}

// "accepted", and then the requester goes before the session opens, or
// never answers: the attempt ends, the banner goes, the next one is served.
TEST_F(AppLan, AcceptedThenGoneFreesTheAgent) {
  StartLan();
  ToLanConsent(1);
  app->Callbacks().acceptConsent();
  auto accepted = viewer.WaitMessage(1, 10000, Pump);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["type"], "accepted");
  ASSERT_EQ(app->State(), AgentState::InLanSession);
  viewer.Command({{"cmd", "terminate"}, {"conn", 1}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_FALSE(app->Banner()->isVisible());
  EXPECT_EQ(app->Session(), nullptr);
  EXPECT_TRUE(ShowsExact(std::string(kLanRequestWithdrawn) + kLanReadyAgain));

  // This one stays but never answers the offer.
  ToLanConsent(2);
  app->Callbacks().acceptConsent();
  ASSERT_TRUE(viewer.WaitMessage(2, 10000, Pump));
  Settle(500);
  EXPECT_EQ(app->State(), AgentState::InLanSession);
  Advance(15000);
  ASSERT_TRUE(WaitState(AgentState::Ended, 5000));
  EXPECT_FALSE(app->Banner()->isVisible());
  EXPECT_TRUE(ShowsExact(std::string(kLanDirectFailed) + kLanReadyAgain));
  ASSERT_TRUE(viewer.WaitClosed(2, 10000, Pump));
  EXPECT_EQ(viewer.RawMessages(2).back(), R"({"reason":"connection-lost","type":"end"})");

  ToLanConsent(3);
}

// After a refusal the address is answered "busy" for a while, without a
// prompt and whatever it sends; other addresses are asked about as before.
TEST_F(AppLan, RefusedAddressIsQuietForAWhile) {
  StartLan();
  ToLanConsent(1, Hello("", "PC-1", "نام دلخواه"));
  app->Callbacks().denyConsent();
  ASSERT_TRUE(viewer.WaitClosed(1, 10000, Pump));
  for (int conn : {2, 3}) {
    auto reply = Ask(conn, conn == 2 ? Hello("") : Hello(app->LanPassword()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json({{"type", "busy"}}));
    EXPECT_EQ(app->State(), AgentState::Ended);
  }
  auto other = Ask(4, Hello(""), nullptr, "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, json({{"type", "waiting"}}));
  app->Callbacks().denyConsent();

  Advance(LanGuard::kQuietMs);
  ToLanConsent(5);
}

// Requests withdrawn as soon as they are shown, each from another address
// and named as the sender likes: the user is asked a few times, the rest
// are "busy" until the prompt budget refills; the log stays short.
TEST_F(AppLan, PromptsWithdrawnAtOnceAreBounded) {
  StartLan();
  const size_t logBefore = ReadLog().size();
  for (int conn = 1; conn <= LanGuard::kPromptBurst + 4; ++conn) {
    auto reply = Ask(conn, Hello("", "PC-" + std::to_string(conn)), nullptr, "127.0.0." + std::to_string(conn));
    ASSERT_TRUE(reply) << conn;
    if (conn <= LanGuard::kPromptBurst) {
      ASSERT_EQ(*reply, json({{"type", "waiting"}})) << conn;
      viewer.Command({{"cmd", "terminate"}, {"conn", conn}});
      ASSERT_TRUE(WaitState(AgentState::Ended)) << conn;
    } else {
      EXPECT_EQ(*reply, json({{"type", "busy"}})) << conn;
      EXPECT_EQ(app->State(), AgentState::Ended);
    }
  }
  EXPECT_LE(Count(ReadLog().substr(logBefore), "lan request from"), 1);
  Advance(LanGuard::kPromptRefillMs);
  auto reply = Ask(20, Hello(""), nullptr, "127.0.0.20");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json({{"type", "waiting"}}));
}

}  // namespace

int main(int argc, char** argv) { return RunAppTests(argc, argv); }

// LAN requests against the real application: its listener on loopback, its
// windows offscreen, the scripted viewer (ws and node-datachannel) as the
// technician's side and the scriptable support server for the server path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_texts.h"
#include "app/app_fixture.h"
#include "lan/lan_viewer_script.h"
#include "support/display.h"

using nlohmann::json;

namespace {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

json Hello(const std::string& password, const std::string& machine = "PC-12", const std::string& tech = "مریم") {
  return {{"type", "lan-hello"}, {"machine", machine}, {"user", "tech"}, {"technician", tech},
          {"agentVersion", "0.2.0"}, {"password", password}};
}

const json kPeer = {{"bindAddress", "127.0.0.1"}};

class AppLan : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(viewer.Start());
  }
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

  // Opens `conn` and sends a hello; returns the agent's first answer.
  std::optional<json> Ask(int conn, const json& hello, const json& peer = nullptr) {
    viewer.Open(conn, Url(), peer);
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
  // A hello without any password member asks too.
  ToLanConsent(2, {{"type", "lan-hello"}});
  EXPECT_TRUE(Shows("127.0.0.1"));
}

TEST_F(AppLan, FiveWrongPasswordsReplaceIt) {
  StartLan();
  const std::string old = app->LanPassword();
  const std::string wrong = old == "000000" ? "000001" : "000000";
  for (int i = 1; i <= 5; ++i) {
    ExpectRefused(i, Hello(wrong), {{"type", "denied"}, {"reason", "bad-password"}});
    if (i < 5) {
      EXPECT_EQ(app->LanPassword(), old);
    }
  }
  EXPECT_NE(app->LanPassword(), old);
  EXPECT_TRUE(Shows(app->LanPassword()));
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
  for (int conn = 1; conn <= 8; ++conn) {
    viewer.Open(conn, Url());
    ASSERT_TRUE(viewer.WaitOpen(conn, 10000, Pump));
  }
  // The ninth socket is closed at once.
  viewer.Open(9, Url());
  ASSERT_TRUE(viewer.WaitClosed(9, 10000, Pump));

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
  auto reply = Ask(20, Hello(password), kPeer);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "accepted");
  ExpectSessionRuns(20);
}

}  // namespace

int main(int argc, char** argv) { return RunAppTests(argc, argv); }

#include <cstdlib>
#include <fstream>

#include "app/app_texts.h"
#include "app_fixture.h"
#include "session/fingerprint_code.h"
#include "session/rtc_session.h"
#include "support/display.h"

using nlohmann::json;

namespace {

class AppSession : public AppFixture {
 protected:
  // Registered, a technician asks, the user allows, the channels open.
  void ToSession(json techOptions = json::object()) {
    ToRegistered(BaseConfig());
    techOptions["cmd"] = "tech";
    server.Command(techOptions);
    ToConsent("مریم");
    app->Callbacks().acceptConsent();
    EXPECT_EQ(app->State(), AgentState::InSession);
    EXPECT_EQ(app->Banner()->Text().find(kCodePlaceholder) != std::string::npos, true);
    auto consent = WaitAgent("consent");
    ASSERT_TRUE(consent);
    EXPECT_EQ((*consent)["raw"], R"({"accepted":true,"admin":false,"keyboard":true,"mouse":true,"type":"consent"})");
    offer = server.WaitFor(SupportServer::IsEvent("tech-offer"), 15000, Pump).value_or(json{});
    answer = server.WaitFor(SupportServer::IsEvent("tech-answer"), 15000, Pump).value_or(json{});
    ASSERT_TRUE(offer.contains("sdp"));
    ASSERT_TRUE(answer.contains("sdp"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-channel"), 15000, Pump));
    ASSERT_TRUE(PumpUntil([&] { return app->StreamerRunning(); }, 15000, Pump));
  }

  json offer, answer;
};

TEST_F(AppSession, OfferAnsweredChannelsOpenAndCodeMatchesBothSdps) {
  ToSession({{"emptyMid", true}});
  const std::string code = FingerprintCode(offer["sdp"].get<std::string>(), answer["sdp"].get<std::string>());
  ASSERT_NE(code, "------");
  EXPECT_EQ(app->Banner()->Text(), "در حال پشتیبانی توسط مریم   |   کد امنیتی: " + code);
  EXPECT_TRUE(app->Banner()->isVisible());
  EXPECT_EQ(app->Window()->CurrentView(), kViewSession);
  Snap("5-in-session");
  EXPECT_GE(server.Count(SupportServer::IsAgent("ice")), 1);

  // The screen: geometry header on "ctrl", then frame 1 on "screen".
  auto header = server.WaitFor(
      [](const json& e) { return e.value("ev", "") == "tech-ctrl" && e.value("text", "").find(R"("t":"screen")") != std::string::npos; },
      15000, Pump);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)["text"], R"({"t":"screen","w":1920,"h":1080,"monitors":1,"monitor":0})");
  auto frame = [&](uint32_t seq) {
    return server.WaitFor([seq](const json& e) { return e.value("ev", "") == "tech-frame" && e["seq"] == seq; }, 15000,
                          Pump);
  };
  ASSERT_TRUE(frame(1));
  // Acknowledged frames keep the stream going as the screen changes.
  ASSERT_EQ(std::system("xsetroot -solid '#2050a0'"), 0);
  ASSERT_TRUE(frame(2));
  ASSERT_EQ(std::system("xsetroot -solid '#a05020'"), 0);
  ASSERT_TRUE(frame(3));

  // Screen-control messages reach the UI side; out-of-range values do nothing.
  server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"quality","q":3})"}});
  server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"quality","q":2})"}});
  ASSERT_TRUE(PumpUntil([&] { return app->RememberedQuality() == 2; }, 10000, Pump));
  // A better quality resends the unchanged screen whole.
  ASSERT_TRUE(frame(4));
  server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"mm","x":5,"y":5})"}});
  Settle();
  EXPECT_EQ(app->State(), AgentState::InSession);

  // A connect-request in session is ignored.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "connect-request"}, {"technician", "X"}}}});
  Settle();
  EXPECT_EQ(app->State(), AgentState::InSession);
}

TEST_F(AppSession, TechnicianLeavingEndsTheSession) {
  ToSession();
  server.Command({{"cmd", "tech-close"}});
  ASSERT_TRUE(WaitState(AgentState::Ended, 40000));
  EXPECT_FALSE(app->StreamerRunning());
  EXPECT_FALSE(app->Session());
  EXPECT_FALSE(app->Banner()->isVisible());
  EXPECT_TRUE(Shows(kPeerLost));
  Snap("6-ended-peer-lost");
  auto end = server.WaitFor(SupportServer::IsAgent("end"), 10000, Pump);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["raw"], R"({"reason":"connection-lost","type":"end"})");
  EXPECT_NE(ReadLog().find("rtc closed: "), std::string::npos);
}

TEST_F(AppSession, UserEndingStopsEverythingAndLateEventsChangeNothing) {
  ToSession();
  app->Callbacks().endSession();
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_FALSE(app->StreamerRunning());
  EXPECT_FALSE(app->Banner()->isVisible());
  EXPECT_TRUE(Shows(kEndedByUser));
  auto end = WaitAgent("end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["raw"], R"({"type":"end"})");
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-channel-closed"), 15000, Pump));

  // The server connection is closed after the end; whatever was still in
  // flight from the peer or the old socket is dropped.
  auto before = Texts();
  Settle(1500);
  EXPECT_EQ(Texts(), before);
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_EQ(server.Count(SupportServer::IsAgent("end")), 1);
}

TEST_F(AppSession, ServerEndDuringSessionStopsIt) {
  ToSession();
  server.Command({{"cmd", "send"}, {"msg", {{"type", "ended"}, {"reason", "technician-disconnected"}}}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_FALSE(app->StreamerRunning());
  EXPECT_FALSE(app->Session());
  EXPECT_TRUE(Shows(kEndedTechnicianLeft));
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-channel-closed"), 15000, Pump));
}

TEST_F(AppSession, FilesFromTheTechnicianLandInDownloadsWhenKeyboardIsAllowed) {
  setenv("HOME", certs->dir.c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (certs->dir + "/Downloads").c_str(), 1);
  ToSession();
  auto fileReply = [&](const char* type) {
    return server.WaitFor(
        [type](const json& e) {
          return e.value("ev", "") == "tech-file" && e["text"].is_string() &&
                 e["text"].get<std::string>().find(type) != std::string::npos;
        },
        15000, Pump);
  };
  server.Command({{"cmd", "tech-file"}, {"text", R"({"t":"file-start","id":1,"name":"../note.txt","size":5})"}});
  server.Command({{"cmd", "tech-file"}, {"hex", "0100000068656c6c6f"}});
  server.Command({{"cmd", "tech-file"}, {"text", R"({"t":"file-end","id":1})"}});
  ASSERT_TRUE(fileReply("file-ok"));
  std::ifstream in(certs->dir + "/Downloads/Tandriel/note.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "hello");

  // Without keyboard control nothing is received.
  app->Callbacks().endSession();
  ASSERT_TRUE(WaitState(AgentState::Ended));
  AgentConfig noKeys = BaseConfig();
  app->Shutdown();
  app.reset();
  noKeys.allowKeyboard = false;
  StartApp(noKeys);
  ASSERT_TRUE(WaitState(AgentState::Registered));
  server.Command({{"cmd", "tech"}});
  ToConsent();
  app->Callbacks().acceptConsent();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-channel"), 15000, Pump));
  server.Command({{"cmd", "tech-file"}, {"text", R"({"t":"file-start","id":2,"name":"x.txt","size":1})"}});
  auto refused = fileReply("file-error");
  ASSERT_TRUE(refused);
  EXPECT_NE((*refused)["text"].get<std::string>().find("not-allowed"), std::string::npos);
}

TEST_F(AppSession, NoPathEndsAsUnreachable) {
  ToRegistered(BaseConfig());
  server.Command({{"cmd", "tech"}, {"dropCandidates", true}});
  ToConsent();
  app->Callbacks().acceptConsent();
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-answer"), 15000, Pump));
  // ICE gives up on its own; without a relay the session ends as a failure.
  ASSERT_TRUE(WaitState(AgentState::Ended, 90000));
  EXPECT_TRUE(Shows(kPeerUnreachable));
  auto end = server.WaitFor(SupportServer::IsAgent("end"), 20000, Pump);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["raw"], R"({"reason":"connection-lost","type":"end"})");
}

}  // namespace

int main(int argc, char** argv) {
  testing::AddGlobalTestEnvironment(new DisplayRequired);
  return RunAppTests(argc, argv);
}

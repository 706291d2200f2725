#include <unistd.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app_texts.h"
#include "app_fixture.h"
#include "input/input_injector.h"
#include "common/fingerprint_code.h"
#include "session/rtc_session.h"
#include "support/child_process.h"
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
  // The technician's code comes from the agent's reveal, which must open the
  // commitment of the offer.
  auto earlier = [&](const SupportServer::Pred& pred) -> std::optional<json> {
    for (const auto& e : server.Events())
      if (pred(e)) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(PumpUntil([&] { return earlier(SupportServer::IsEvent("tech-code")).has_value(); }, 15000, Pump));
  auto techCode = earlier(SupportServer::IsEvent("tech-code"));
  auto reveal = earlier(SupportServer::IsAgent("reveal"));
  ASSERT_TRUE(reveal);
  const std::string code = (*techCode)["code"];
  ASSERT_NE(code, "------");
  EXPECT_EQ(offer["commit"].get<std::string>().size(), 44u);
  EXPECT_EQ(code, CommittedCode(offer["sdp"].get<std::string>(), answer["sdp"].get<std::string>(),
                                (*reveal)["msg"]["nonce"].get<std::string>(), answer["nonce"].get<std::string>()));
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

// A technician that does not speak the commitments: its answer carries no
// nonce. It still gets its session; the banner's code is not the plain
// fingerprint code such a technician shows, which is the warning.
TEST_F(AppSession, PlainTechnicianGetsTheSessionAndADifferentCode) {
  ToSession({{"plainAnswer", true}});
  EXPECT_FALSE(answer.contains("nonce"));
  std::optional<json> reveal;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& e : server.Events())
      if (SupportServer::IsAgent("reveal")(e)) reveal = e;
    return reveal.has_value();
  }, 10000, Pump));
  const std::string sdpOffer = offer["sdp"], sdpAnswer = answer["sdp"];
  const std::string code = CommittedCode(sdpOffer, sdpAnswer, (*reveal)["msg"]["nonce"].get<std::string>(), "");
  ASSERT_NE(code, "------");
  EXPECT_EQ(app->Banner()->Text(), "در حال پشتیبانی توسط مریم   |   کد امنیتی: " + code);
  EXPECT_NE(code, FingerprintCode(sdpOffer, sdpAnswer));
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

  // The peer decides how many files arrive: the file manager opens once per
  // session, not once per file.
  for (int id = 2; id <= 4; ++id) {
    const std::string name = "many" + std::to_string(id) + ".txt";
    server.Command({{"cmd", "tech-file"},
                    {"text", json({{"t", "file-start"}, {"id", id}, {"name", name}, {"size", 1}}).dump()}});
    server.Command({{"cmd", "tech-file"}, {"hex", "0" + std::to_string(id) + "00000041"}});
    server.Command({{"cmd", "tech-file"}, {"text", json({{"t", "file-end"}, {"id", id}}).dump()}});
  }
  ASSERT_TRUE(PumpUntil([&] { return server.Count([](const json& e) {
                                   return e.value("ev", "") == "tech-file" && e["text"].is_string() &&
                                          e["text"].get<std::string>().find("file-ok") != std::string::npos;
                                 }) == 4; }, 15000, Pump));
  Settle();
  if (::geteuid() == 0) {
    // Root starts no file manager, nor anything else: the note says where
    // the file is.
    EXPECT_TRUE(reveals.empty());
    EXPECT_TRUE(Shows("در پوشه «" + certs->dir + "/Downloads/Tandriel» ذخیره شد.")) << testing::PrintToString(Texts());
  } else {
    ASSERT_EQ(reveals.size(), 1u);
    EXPECT_NE(reveals[0].find("note.txt"), std::string::npos);
  }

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

// The banner's code follows the answer the connection applied; a second
// answer, with another fingerprint, changes nothing.
TEST_F(AppSession, LaterAnswerLeavesTheCode) {
  ToSession();
  const std::string banner = app->Banner()->Text();
  const std::string first = answer["sdp"].get<std::string>();
  const std::string forged =
      std::regex_replace(first, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"),
                         "a=fingerprint:sha-256 " + std::string(31 * 3, 'A').replace(2, 1, ":") + "AA");
  ASSERT_NE(forged, first);
  server.Command({{"cmd", "send"}, {"msg", {{"type", "answer"}, {"sdp", forged}}}});
  Settle(800);
  EXPECT_EQ(app->Banner()->Text(), banner);
  EXPECT_EQ(app->Session()->RemoteSdp(), first);
  EXPECT_EQ(app->State(), AgentState::InSession);
}

// The rectangle that maps the technician's pointer belongs to one session:
// empty until the next session's first frame announces its own.
TEST_F(AppSession, CaptureRectangleIsClearedWhenTheSessionEnds) {
  ToSession();
  if (!app->Injector()) GTEST_SKIP() << "no input injector on this display";
  ASSERT_TRUE(PumpUntil([&] { return app->Injector()->CaptureRect().Width() > 0; }, 15000, Pump));
  app->Callbacks().endSession();
  EXPECT_EQ(app->Injector()->CaptureRect(), MonitorRect{});
}

// Acknowledgements reach the streamer on the network thread: the stream
// keeps going while the UI thread is busy (here: not pumped at all).
TEST_F(AppSession, StreamRunsWhileTheUiThreadIsBusy) {
  ToSession();
  Settle(500);
  uint32_t lastSeq = 0;
  for (const json& e : server.Events())
    if (e.value("ev", "") == "tech-frame") lastSeq = std::max(lastSeq, e["seq"].get<uint32_t>());
  ASSERT_GT(lastSeq, 0u);
  const char* colors[] = {"#203040", "#405060", "#607080", "#8090a0"};
  for (const char* color : colors) {
    ASSERT_EQ(std::system((std::string("xsetroot -solid '") + color + "'").c_str()), 0);
    // No pump: only the network and capture threads run meanwhile. Without
    // acknowledgements the streamer would wait 5 s per frame.
    auto frame = server.WaitFor(
        [&](const json& e) { return e.value("ev", "") == "tech-frame" && e["seq"].get<uint32_t>() > lastSeq; }, 4000);
    ASSERT_TRUE(frame) << "no frame after " << color;
    lastSeq = (*frame)["seq"].get<uint32_t>();
  }
}

// A hostile technician floods the control channel with large messages full
// of marker words and with screen controls. The UI thread stays free (its
// timer keeps firing; the end button works at once) and memory stays bounded.
TEST_F(AppSession, ControlFloodLeavesTheWindowResponsive) {
  ToSession();
  const std::string pad(262144 - 200, 'x');
  const json big = {{"t", "clip"}, {"ack", 1}, {"monitor", 1}, {"quality", 1}, {"text", pad}};
  const json texts = json::array({big.dump(), R"({"t":"quality","q":2})", R"({"t":"monitor","i":0})",
                                  R"({"t":"ack","id":1})", R"({"t":"clip","text":"short"})",
                                  R"({"t":"monitor","i":4294967295})"});
  ASSERT_LT(big.dump().size(), 262144u);

  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.elapsed(), worstGap = 0;
  long peakRss = ResidentKiB();
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worstGap = std::max(worstGap, now - last);
    last = now;
    peakRss = std::max(peakRss, ResidentKiB());
  });
  // A plain thread measures how late the machine itself wakes anyone up, so
  // a loaded or paging machine is not taken for a starved UI thread.
  std::atomic<bool> measuring{true};
  std::atomic<long long> machineWorst{0};
  std::thread reference([&] {
    auto prev = std::chrono::steady_clock::now();
    for (int i = 0; measuring && i < 100000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now = std::chrono::steady_clock::now();
      const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - prev).count();
      if (gap > machineWorst) machineWorst = gap;
      prev = now;
    }
  });
  timer.start();
  last = clock.elapsed();
  server.Command({{"cmd", "tech-flood"}, {"texts", texts}, {"count", 8000}, {"maxMs", 60000}});
  // The flood runs for a while; then the user presses the banner's button.
  Settle(3000);
  EXPECT_EQ(server.Count(SupportServer::IsEvent("tech-flooded")), 0) << "the flood ended too soon to show anything";
  EXPECT_EQ(app->RememberedQuality(), 2);
  auto* endButton = app->Banner()->findChild<QAbstractButton*>();
  ASSERT_NE(endButton, nullptr);
  const auto before = std::chrono::steady_clock::now();
  endButton->click();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  EXPECT_EQ(app->State(), AgentState::Ended);
  auto flooded = server.WaitFor(SupportServer::IsEvent("tech-flooded"), 90000, Pump);
  timer.stop();
  measuring = false;
  reference.join();
  ASSERT_TRUE(flooded);
  std::printf("flood: %d messages sent, worst UI timer gap %lld ms (machine %lld ms), peak rss %ld KiB, "
              "end button took %lld ms\n",
              (*flooded)["sent"].get<int>(), static_cast<long long>(worstGap), machineWorst.load(), peakRss,
              static_cast<long long>(took.count()));
  // Bounds on starvation, not speed figures: the timer is due every 10 ms.
  EXPECT_LT(worstGap, 100 + machineWorst);
  EXPECT_LT(took.count(), 100 + machineWorst);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakRss, 150 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  testing::AddGlobalTestEnvironment(new DisplayRequired);
  return RunAppTests(argc, argv);
}

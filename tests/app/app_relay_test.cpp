// Whole sessions over the encrypted relay through the scriptable server,
// whose technician speaks the relay on its own (tests/node/relay_technician.js)
// and whose fault stage changes chosen frames on the way.
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/app_texts.h"
#include "app_fixture.h"
#include "config/agent_config.h"
#include "session/rtc_session.h"
#include "support/display.h"

using nlohmann::json;

std::pair<int, int> XPointerPosition();

namespace {

constexpr char kBannerPrefix[] = "در حال پشتیبانی توسط مریم   |   کد امنیتی: ";
constexpr char kDecryptFailure[] = "relay: frame failed to decrypt (lost, changed or out of order)";

void ForceRelay(bool on) {
  static char program[] = "ravo-remote-agent", force[] = "--force-relay";
  char* argv[] = {program, force, nullptr};
  SetProcessCommandLine(on ? 2 : 1, argv);
}

class AppRelay : public AppFixture {
 protected:
  // The log is shared by the binary's tests: each reads only its own lines.
  void SetUp() override {
    logStart = ReadLog().size();
    AppFixture::SetUp();
  }
  std::string Log() const { return ReadLog().substr(logStart); }
  void TearDown() override {
    ForceRelay(false);
    AppFixture::TearDown();
  }

  // Registered, a technician asks, the user allows; the session switches to
  // the relay (at once with "--force-relay").
  void ToConsented(json techOptions, bool force) {
    ForceRelay(force);
    ToRegistered(BaseConfig());
    techOptions["cmd"] = "tech";
    server.Command(techOptions);
    ToConsent("مریم");
    app->Callbacks().acceptConsent();
    ASSERT_EQ(app->State(), AgentState::InSession);
  }
  void ToRelaySession(json techOptions = json::object(), bool force = true) {
    ASSERT_NO_FATAL_FAILURE(ToConsented(std::move(techOptions), force));
    // The key comes only after the technician's, and opens the commitment
    // the relay began with.
    auto commit = WaitAgent("relay-key", 20000);
    ASSERT_TRUE(commit);
    ASSERT_FALSE((*commit)["msg"].contains("key"));
    auto key = server.WaitFor(
        [](const json& e) {
          return e.value("ev", "") == "agent" && e["msg"].value("type", "") == "relay-key" && e["msg"].contains("key");
        },
        15000, Pump);
    ASSERT_TRUE(key);
    auto open = server.WaitFor(SupportServer::IsEvent("tech-relay-open"), 15000, Pump);
    EXPECT_TRUE(RelayKeyMatchesCommit((*commit)["msg"]["commit"].get<std::string>(), (*key)["msg"]["key"].get<std::string>()));
    ASSERT_TRUE(open);
    sas = (*open)["sas"].get<std::string>();
    ASSERT_TRUE(PumpUntil([&] { return app->StreamerRunning(); }, 15000, Pump));
  }
  std::optional<json> Frame(uint32_t seq) {
    return server.WaitFor([seq](const json& e) { return e.value("ev", "") == "tech-frame" && e["seq"] == seq; }, 15000,
                          Pump);
  }
  std::optional<json> TechFile(const std::string& type) {
    return server.WaitFor(
        [type](const json& e) {
          return e.value("ev", "") == "tech-file" && e["text"].is_string() &&
                 e["text"].get<std::string>().find(type) != std::string::npos;
        },
        20000, Pump);
  }
  // The session ended with this text and told the server it was lost.
  void ExpectEnded(const char* text, int ms = 20000) {
    ASSERT_TRUE(WaitState(AgentState::Ended, ms));
    EXPECT_TRUE(Shows(text));
    EXPECT_FALSE(app->Session());
    EXPECT_FALSE(app->Banner()->isVisible());
    auto end = server.WaitFor(SupportServer::IsAgent("end"), 10000, Pump);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["raw"], R"({"reason":"connection-lost","type":"end"})");
  }

  std::string sas;
  size_t logStart = 0;
};

TEST_F(AppRelay, WholeSessionRunsOverTheRelay) {
  setenv("HOME", certs->dir.c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (certs->dir + "/Downloads").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(ToRelaySession());
  // Both sides show the same code, and it is the relay's own.
  EXPECT_EQ(app->Banner()->Text(), kBannerPrefix + sas);
  EXPECT_EQ(app->Session()->RelaySas(), sas);
  Snap("relay-session");
  const std::string log = Log();
  EXPECT_NE(log.find("relay: started (no direct path)"), std::string::npos);
  EXPECT_NE(log.find("relay: open, SAS " + sas), std::string::npos);

  // The screen: header, frames acknowledged one by one as the screen changes.
  auto header = server.WaitFor(
      [](const json& e) { return e.value("ev", "") == "tech-ctrl" && e.value("text", "").find(R"("t":"screen")") != std::string::npos; },
      15000, Pump);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)["text"], R"({"t":"screen","w":1920,"h":1080,"monitors":1,"monitor":0})");
  ASSERT_TRUE(Frame(1));
  ASSERT_EQ(std::system("xsetroot -solid '#2050a0'"), 0);
  ASSERT_TRUE(Frame(2));
  server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"quality","q":2})"}});
  ASSERT_TRUE(PumpUntil([&] { return app->RememberedQuality() == 2; }, 10000, Pump));
  ASSERT_TRUE(Frame(3));  // the better quality resends the screen
  server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"monitor","i":-1})"}});
  ASSERT_EQ(std::system("xsetroot -solid '#a05020'"), 0);
  ASSERT_TRUE(Frame(4));

  // Input.
  if (app->Injector()) {
    server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"mm","x":0.5,"y":0.25})"}});
    EXPECT_TRUE(PumpUntil([] { return XPointerPosition() == std::make_pair(960, 270); }, 10000, Pump));
  }

  // A file from the technician.
  server.Command({{"cmd", "tech-file"}, {"text", R"({"t":"file-start","id":1,"name":"note.txt","size":5})"}});
  server.Command({{"cmd", "tech-file"}, {"hex", "0100000068656c6c6f"}});
  server.Command({{"cmd", "tech-file"}, {"text", R"({"t":"file-end","id":1})"}});
  ASSERT_TRUE(TechFile("file-ok"));
  std::ifstream in(certs->dir + "/Downloads/Tandriel/note.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "hello");

  // A file to the technician, larger than the sender's 1 MiB pacing window.
  const size_t size = 3 * 1048576 + 7;
  const std::string path = certs->dir + "/outgoing.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
  }
  filesToSend = {path};
  app->Callbacks().sendFile();
  auto start = TechFile("file-start");
  ASSERT_TRUE(start);
  EXPECT_NE((*start)["text"].get<std::string>().find(R"("name":"outgoing.bin")"), std::string::npos);
  ASSERT_TRUE(TechFile("file-end"));
  size_t received = 0;
  for (const auto& e : server.Events())
    if (e.value("ev", "") == "tech-file" && e["text"].is_null()) received += e["bytes"].get<size_t>() - 4;
  EXPECT_EQ(received, size);
  std::filesystem::remove(path);

  // The technician's side saw every frame in order and credited it.
  server.Command({{"cmd", "relay-stats"}});
  auto stats = server.WaitFor(SupportServer::IsEvent("relay-stats"), 5000, Pump);
  ASSERT_TRUE(stats);
  EXPECT_TRUE((*stats)["broken"].is_null());
  EXPECT_GT((*stats)["counters"]["received"].get<uint64_t>(), size);
  // No offer ever went out: the relay started before the description.
  EXPECT_EQ(server.Count(SupportServer::IsAgent("offer")), 0);
  // A second key from the technician changes nothing.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "relay-key"}, {"key", "A"}}}});
  Settle();
  EXPECT_EQ(app->State(), AgentState::InSession);

  app->Callbacks().endSession();
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_TRUE(Shows(kEndedByUser));
}

// The server drops, alters, swaps or replays one frame to the agent.
class AppRelayFault : public AppRelay, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppRelayFault, ChangedFrameEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(ToRelaySession());
  ASSERT_TRUE(Frame(1));
  server.Command({{"cmd", "relay-fault"}, {"dir", "to-agent"}, {"nth", 1}, {"op", GetParam()}});
  for (int i = 0; i < 3; ++i) server.Command({{"cmd", "tech-send"}, {"text", R"({"t":"quality","q":1})"}});
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(kPeerLost));
  EXPECT_NE(Log().find(kDecryptFailure), std::string::npos);
  EXPECT_NE(Log().find("rtc closed: relay-broken"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ops, AppRelayFault, ::testing::Values("drop", "alter", "swap", "dup"));

TEST_F(AppRelay, ACreditOfThreeBytesEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(ToRelaySession());
  server.Command({{"cmd", "tech-relay-send"}, {"channel", 0}, {"hex", "010203"}});
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(kPeerLost));
  EXPECT_NE(Log().find("relay: bad credit frame"), std::string::npos);
}

TEST_F(AppRelay, BadTechnicianKeyEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(ToConsented({{"relay", "bad-key"}}, true));
  ASSERT_TRUE(WaitAgent("relay-key"));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(kSecureLinkFailed));
  EXPECT_NE(Log().find("relay: bad key from the technician"), std::string::npos);
}

// No direct path: the agent switches by itself after six seconds at most,
// and the abandoned peer connection reports nothing afterwards.
TEST_F(AppRelay, NoDirectPathSwitchesToTheRelayByItself) {
  ASSERT_NO_FATAL_FAILURE(ToRelaySession({{"dropCandidates", true}}, false));
  EXPECT_GE(server.Count(SupportServer::IsAgent("offer")), 1);
  EXPECT_EQ(app->Banner()->Text(), kBannerPrefix + sas);
  ASSERT_TRUE(Frame(1));
  Settle(3000);
  EXPECT_EQ(app->State(), AgentState::InSession);
  // The commitment and the key, once each.
  EXPECT_EQ(server.Count(SupportServer::IsAgent("relay-key")), 2);
  EXPECT_EQ(server.Count(SupportServer::IsAgent("end")), 0);
  EXPECT_EQ(Log().find("rtc closed"), std::string::npos);
  ASSERT_EQ(std::system("xsetroot -solid '#205020'"), 0);
  ASSERT_TRUE(Frame(2));
}

TEST_F(AppRelay, NoAnswerWithinFifteenSecondsEndsAsUnreachable) {
  ASSERT_NO_FATAL_FAILURE(ToConsented({{"dropCandidates", true}, {"relay", "silent"}}, false));
  ASSERT_TRUE(WaitAgent("relay-key", 20000));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(kPeerUnreachable, 25000));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(14000));
  EXPECT_NE(Log().find("relay: no answer from the technician"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  testing::AddGlobalTestEnvironment(new DisplayRequired);  // sessions stream the screen
  return RunAppTests(argc, argv);
}

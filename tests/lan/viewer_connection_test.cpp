// The viewer's connection against a scripted agent side on loopback: every
// status and finish text, the session's channels, input, screen and files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "input/key_codes.h"
#include "lan/lan_viewer.h"
#include "lan/scripted_agent.h"
#include "lan/viewer_harness.h"
#include "lan/viewer_texts.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"
#include "common/fingerprint_code.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/file_transfer.h"

namespace t = viewer_text;
using json = nlohmann::json;

namespace {

const std::string kNotEstablished = std::string(t::kNotEstablishedPrefix) + "127.0.0.1" + t::kNotEstablishedSuffix;

struct AnswerCase {
  const char* name;
  std::vector<json> replies;
  std::vector<std::string> statuses;  // after the socket's own
  std::string finish;
};

TEST(LanViewerConnection, AgentAnswersBeforeTheSessionEndIt) {
  const std::vector<AnswerCase> cases = {
      {"refused by the user", {{{"type", "waiting"}}, {{"type", "denied"}}}, {t::kWaiting}, t::kDenied},
      {"no answer", {{{"type", "waiting"}}, {{"type", "denied"}, {"reason", "timeout"}}}, {t::kWaiting},
       t::kDeniedTimeout},
      {"bad password", {{{"type", "denied"}, {"reason", "bad-password"}}}, {}, t::kDeniedPassword},
      {"unknown reason", {{{"type", "denied"}, {"reason", 7}}}, {}, t::kDenied},
      {"busy", {{{"type", "busy"}}}, {}, t::kBusy},
      {"agent ended while asking", {{{"type", "waiting"}}, {{"type", "end"}, {"reason", "x"}}}, {t::kWaiting},
       t::kAgentEnded},
      // Unknown and malformed messages, and an offer before "accepted", change nothing.
      {"noise first",
       {{{"type", "nonsense"}}, {{"sdp", "x"}}, {{"type", "offer"}, {"sdp", "v=0"}}, {{"type", "busy"}}},
       {},
       t::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent;
    ViewerHarness h;
    agent.pump = [&] { h.Pump(); };
    h.Connect(agent.Port(), "123456");
    auto hello = agent.WaitSignal("lan-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value("password", ""), "123456");
    EXPECT_EQ(hello->value("machine", ""), "tech-pc");
    for (const auto& m : c.replies) agent.Send(m);
    ASSERT_TRUE(h.WaitFinish());
    std::vector<std::string> expected{t::kSocketOpen};
    expected.insert(expected.end(), c.statuses.begin(), c.statuses.end());
    EXPECT_EQ(h.statuses, expected);
    ASSERT_EQ(h.finishes.size(), 1u);
    EXPECT_EQ(h.finishes[0].first, c.finish);
    EXPECT_TRUE(h.finishes[0].second);
    EXPECT_FALSE(h.viewer->HasWindow());
    // The agent closes the socket right after; no second report.
    agent.CloseSocket();
    WaitUntil([] { return false; }, std::chrono::milliseconds(100), [&] { h.Pump(); });
    EXPECT_EQ(h.finishes.size(), 1u);
  }
}

TEST(LanViewerConnection, NoAgentListening) {
  // A port that was just free: the connection is refused.
  int port;
  {
    ScriptedAgent probe;
    port = probe.Port();
  }
  ViewerHarness h;
  h.Connect(static_cast<uint16_t>(port));
  ASSERT_TRUE(h.WaitFinish());
  EXPECT_EQ(h.finishes[0], std::make_pair(kNotEstablished, true));
  EXPECT_TRUE(h.statuses.empty());
}

TEST(LanViewerConnection, HandshakeThatNeverCompletesTimesOut) {
  // Accepts TCP and says nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ViewerHarness h;
  const auto start = std::chrono::steady_clock::now();
  h.Connect(ntohs(a.sin_port));
  ASSERT_TRUE(h.WaitFinish(20000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.finishes[0], std::make_pair(kNotEstablished, true));
  EXPECT_GE(took, std::chrono::seconds(7));
  ::close(fd);
}

TEST(LanViewerConnection, MalformedUrlIsReported) {
  ViewerHarness h;
  h.viewer->Connect("a b[", 47800, json::object());
  ASSERT_TRUE(h.WaitFinish());
  EXPECT_EQ(h.finishes[0], std::make_pair(std::string(t::kUrlRefused), true));
}

TEST(LanViewerConnection, SocketLostAfterAcceptedBeforeThePicture) {
  ScriptedAgent agent;
  ViewerHarness h;
  agent.pump = [&] { h.Pump(); };
  h.Connect(agent.Port());
  ASSERT_TRUE(agent.WaitSignal("lan-hello"));
  agent.Send({{"type", "accepted"}, {"mouse", false}, {"keyboard", true}});
  ASSERT_TRUE(WaitUntil([&] { return h.statuses.size() == 2; }, std::chrono::seconds(5), [&] { h.Pump(); }));
  EXPECT_EQ(h.statuses.back(), t::kAccepted);
  EXPECT_FALSE(h.viewer->AllowMouse());
  EXPECT_TRUE(h.viewer->AllowKeyboard());
  agent.CloseSocket();
  ASSERT_TRUE(h.WaitFinish());
  EXPECT_EQ(h.finishes[0], std::make_pair(std::string(t::kLost), true));
}

TEST(LanViewerConnection, DisconnectSaysEndOnce) {
  ScriptedAgent agent;
  ViewerHarness h;
  agent.pump = [&] { h.Pump(); };
  h.Connect(agent.Port());
  ASSERT_TRUE(agent.WaitSignal("lan-hello"));
  agent.Send({{"type", "waiting"}});
  ASSERT_TRUE(WaitUntil([&] { return h.statuses.size() == 2; }, std::chrono::seconds(5), [&] { h.Pump(); }));
  h.viewer->Disconnect();
  h.viewer->Disconnect();
  ASSERT_TRUE(agent.WaitSignal("end"));
  ASSERT_EQ(h.finishes.size(), 1u);
  EXPECT_EQ(h.finishes[0], std::make_pair(std::string(t::kYouEndedPrefix) + "127.0.0.1" + t::kYouEndedSuffix, false));
  // What the agent says afterwards is not looked at.
  agent.Send({{"type", "denied"}});
  WaitUntil([] { return false; }, std::chrono::milliseconds(200), [&] { h.Pump(); });
  EXPECT_EQ(h.finishes.size(), 1u);
}

// A whole session: peer, channels, screen, input, files, and its end.
class LanViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    LanViewerOptions o;
    o.downloadFolder = downloads.path();
    o.revealFile = [this](const std::string& path) { reveals.push_back(path); };
    h = std::make_unique<ViewerHarness>(std::move(o));
    agent.pump = [this] { h->Pump(); };
    h->Connect(agent.Port());
    ASSERT_TRUE(agent.WaitSignal("lan-hello"));
    // "accepted" without permission members grants both.
    agent.Send({{"type", "accepted"}});
    ASSERT_TRUE(WaitUntil([&] { return h->statuses.size() == 2; }, std::chrono::seconds(5), [&] { h->Pump(); }));
    agent.Offer();
    ASSERT_TRUE(WaitUntil([&] { return agent.ChannelsOpen(); }, std::chrono::seconds(10), [&] { h->Pump(); }));
    // The viewer registers its channels in posted tasks.
    agent.ctrl->send(ScreenHeaderText(64, 48, 1, 0));
    auto q = agent.WaitCtrl("quality");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->value("q", -1), LanViewer::RememberedQuality());
    h->viewer->SetClientSize(64, 48 + kToolbarHeight);
  }
  void TearDown() override { h.reset(); }

  std::vector<json> Drain(size_t n) {
    std::vector<json> got;
    WaitUntil(
        [&] {
          for (auto& m : agent.TakeCtrl()) got.push_back(m);
          return got.size() >= n;
        },
        std::chrono::seconds(5), [&] { h->Pump(); });
    return got;
  }

  TempDir downloads;
  std::vector<std::string> reveals;
  ScriptedAgent agent;
  std::unique_ptr<ViewerHarness> h;
};

TEST_F(LanViewerSession, SecurityCodeMatchesTheAgentsAndTheAnswerWentOut) {
  const std::string agentCode = agent.Code();
  ASSERT_TRUE(WaitUntil([&] { return h->viewer->SecurityCode() != "------"; }, std::chrono::seconds(5),
                        [&] { h->Pump(); }));
  EXPECT_EQ(h->viewer->SecurityCode(), agentCode);
  EXPECT_NE(agentCode, "------");
  EXPECT_NE(h->viewer->Title().find(t::kTitleCode + ("\u2066" + agentCode + "\u2069")), std::string::npos);
}

// A middle party that reveals another nonce than the one committed to (it
// cannot know the agent's in time): the viewer shows no code at all.
class LanViewerForgedReveal : public LanViewerSession {
 protected:
  void SetUp() override {
    CodeNonce other;
    ASSERT_TRUE(MakeCodeNonce(other));
    agent.reveal = CodeNonceText(other);
    LanViewerSession::SetUp();
  }
};

TEST_F(LanViewerForgedReveal, ShowsThePlaceholder) {
  WaitUntil([] { return false; }, std::chrono::milliseconds(300), [&] { h->Pump(); });
  EXPECT_EQ(h->viewer->SecurityCode(), "------");
  EXPECT_NE(h->viewer->Title().find(t::kTitleCode + std::string("\u2066------\u2069")), std::string::npos);
}

TEST_F(LanViewerSession, TilesCopiesAndFrameEnds) {
  // A 16 x 16 PNG of one colour at (8, 8), moved to (40, 24), then the frame end.
  std::vector<uint8_t> src(64 * 48 * 4, 0);
  for (size_t i = 0; i < src.size(); i += 4) src[i] = 10, src[i + 1] = 200, src[i + 2] = 30, src[i + 3] = 255;
  ImageEncoder enc;
  std::vector<uint8_t> png;
  ASSERT_TRUE(enc.EncodePng(src.data(), 64 * 4, 0, 0, 16, 16, png));
  std::vector<uint8_t> tile;
  AppendRectHeader(tile, kScreenPng, 8, 8, 16, 16);
  tile.insert(tile.end(), png.begin(), png.end());
  agent.screen->send(reinterpret_cast<const std::byte*>(tile.data()), tile.size());
  auto copy = CopyMessage(8, 8, 16, 16, 40, 24);
  agent.screen->send(reinterpret_cast<const std::byte*>(copy.data()), copy.size());
  // Outside the canvas: ignored.
  auto outside = CopyMessage(60, 0, 16, 16, 0, 0);
  agent.screen->send(reinterpret_cast<const std::byte*>(outside.data()), outside.size());
  auto end = FrameEndMessage(4000000000u);
  agent.screen->send(reinterpret_cast<const std::byte*>(end.data()), end.size());
  auto ack = agent.WaitCtrl("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->value("id", 0u), 4000000000u);
  const ScreenCanvas& c = h->viewer->Canvas();
  auto px = [&](int x, int y) { return c.Pixels() + (static_cast<size_t>(y) * c.Width() + x) * 4; };
  EXPECT_EQ(px(8, 8)[1], 200);
  EXPECT_EQ(px(40 + 15, 24 + 15)[1], 200);
  EXPECT_EQ(px(0, 0)[1], 0);
}

// A hostile agent: rectangles whose image header claims more than the
// rectangle (a decoded gigabyte), a screen too large to hold, then a flood
// faster than any viewer draws. Nothing is decoded or made; the flood ends
// the connection.
TEST_F(LanViewerSession, HostileScreenIsBoundedAndAFloodEndsTheConnection) {
  std::vector<uint8_t> src(16 * 16 * 4, 200);
  ImageEncoder enc;
  std::vector<uint8_t> png;
  ASSERT_TRUE(enc.EncodePng(src.data(), 16 * 4, 0, 0, 16, 16, png));
  std::vector<uint8_t> huge = png;
  for (int at : {16, 20}) huge[at] = 0, huge[at + 1] = 0, huge[at + 2] = 0x80, huge[at + 3] = 0;
  auto send = [&](const std::vector<uint8_t>& m) { agent.screen->send(reinterpret_cast<const std::byte*>(m.data()), m.size()); };
  for (auto [w, h] : {std::pair{16, 16}, std::pair{64, 48}}) {
    std::vector<uint8_t> tile;
    AppendRectHeader(tile, kScreenPng, 0, 0, uint16_t(w), uint16_t(h));
    tile.insert(tile.end(), huge.begin(), huge.end());
    send(tile);
  }
  send(FrameEndMessage(7));
  ASSERT_TRUE(agent.WaitCtrl("ack"));
  const uint8_t* px = h->viewer->Canvas().Pixels();
  EXPECT_TRUE(std::all_of(px, px + 64 * 48 * 4, [](uint8_t b) { return b == 0; }));
  agent.ctrl->send(ScreenHeaderText(16384, 16384, 1, 0));  // a gigabyte of canvas
  agent.ctrl->send(ScreenHeaderText(64, 48, 1, 0));
  ASSERT_TRUE(agent.WaitCtrl("quality"));
  EXPECT_EQ(h->viewer->Canvas().Width(), 64);

  // The flood arrives while the UI thread is busy (nothing pumped).
  std::vector<std::byte> junk(200000, std::byte{9});
  for (int i = 0; i < 400; ++i) agent.screen->send(junk.data(), junk.size());
  WaitUntil([&] { return agent.screen->bufferedAmount() == 0; }, std::chrono::seconds(20), [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(h->WaitFinish());
  EXPECT_EQ(h->finishes.front().first, t::kScreenOverload);
  EXPECT_TRUE(h->finishes.front().second);
}

TEST_F(LanViewerSession, MouseWheelAndButtons) {
  // Canvas 64 x 48 in a client area 64 x 86: picture (0, 38, 64, 86).
  h->viewer->MouseMove(0, 38);
  h->viewer->MouseMove(0, 38);   // same place: not sent again
  h->viewer->MouseMove(63, 85);
  h->viewer->MouseMove(30, 10);  // over the toolbar: not sent
  h->viewer->MouseButton(0, true, 63, 85);
  h->viewer->MouseMove(200, -5);  // dragged out: clamped
  h->viewer->MouseButton(0, false, 200, -5);
  h->viewer->Wheel(240);
  h->viewer->Wheel(-30);
  auto got = Drain(8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], (json{{"t", "mm"}, {"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(got[1], (json{{"t", "mm"}, {"x", 1.0}, {"y", 1.0}}));
  EXPECT_EQ(got[2], (json{{"t", "md"}, {"b", 0}, {"x", 1.0}, {"y", 1.0}}));
  EXPECT_EQ(got[3], (json{{"t", "mm"}, {"x", 1.0}, {"y", 0.0}}));
  EXPECT_EQ(got[4], (json{{"t", "mu"}, {"b", 0}, {"x", 1.0}, {"y", 0.0}}));
  EXPECT_EQ(got[5], (json{{"t", "wh"}, {"d", 120}}));
  EXPECT_EQ(got[6], (json{{"t", "wh"}, {"d", 120}}));
  EXPECT_EQ(got[7], (json{{"t", "wh"}, {"d", -120}}));
}

TEST_F(LanViewerSession, EveryKeyFromItsXKeyCode) {
  std::vector<std::string> names;
  for (int x = 0; x < 256; ++x) {
    auto name = KeyNameForXKeyCode(static_cast<uint8_t>(x));
    if (!name) {
      EXPECT_TRUE(h->viewer->Key(static_cast<uint8_t>(x), true));  // swallowed, nothing sent
      continue;
    }
    names.emplace_back(*name);
    EXPECT_EQ(XKeyCodeFor(*LookupKeyCode(*name)), x);
    h->viewer->Key(static_cast<uint8_t>(x), true);
    h->viewer->Key(static_cast<uint8_t>(x), false);
  }
  EXPECT_EQ(names.size(), 117u);
  auto got = Drain(names.size() * 2);
  ASSERT_EQ(got.size(), names.size() * 2);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(got[2 * i], (json{{"t", "kd"}, {"c", names[i]}}));
    EXPECT_EQ(got[2 * i + 1], (json{{"t", "ku"}, {"c", names[i]}}));
  }
  EXPECT_TRUE(h->viewer->HeldKeys().empty());
}

TEST_F(LanViewerSession, HeldKeysReleasedOnFocusLossAndChords) {
  const uint8_t shift = XKeyCodeFor(*LookupKeyCode("ShiftLeft")), a = XKeyCodeFor(*LookupKeyCode("KeyA"));
  h->viewer->Key(shift, true);
  h->viewer->Key(a, true);
  h->viewer->Key(a, true);  // auto-repeat: sent again
  h->viewer->FocusLost();
  h->viewer->ToolbarCommand(kToolTaskManager);
  h->viewer->SendClip("متن");
  h->viewer->SendClip("متن");  // unchanged: not sent again
  auto got = Drain(12);
  std::vector<std::string> seen;
  for (auto& m : got) seen.push_back(m.value("t", "") + ":" + m.value("c", m.value("text", "")));
  EXPECT_EQ(seen, (std::vector<std::string>{"kd:ShiftLeft", "kd:KeyA", "kd:KeyA", "ku:KeyA", "ku:ShiftLeft",
                                            "kd:ControlLeft", "kd:ShiftLeft", "kd:Escape", "ku:Escape",
                                            "ku:ShiftLeft", "ku:ControlLeft", "clip:متن"}));
}

TEST_F(LanViewerSession, QualityAndMonitorChoices) {
  h->viewer->ToolbarCommand(kToolQuality + 2);
  h->viewer->ToolbarCommand(kToolAllMonitors);
  h->viewer->ToolbarCommand(kToolAllMonitors + 2);
  auto got = Drain(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (json{{"t", "quality"}, {"q", 2}}));
  EXPECT_EQ(got[1], (json{{"t", "monitor"}, {"i", -1}}));
  EXPECT_EQ(got[2], (json{{"t", "monitor"}, {"i", 1}}));
  // Kept for the next header (and the next viewer of the process).
  agent.ctrl->send(ScreenHeaderText(64, 48, 3, 1));
  auto q = agent.WaitCtrl("quality");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->value("q", -1), 2);
  EXPECT_EQ(h->viewer->MonitorCount(), 3);
  EXPECT_EQ(h->viewer->MonitorIndex(), 1);
  LanViewer::SetRememberedQuality(1);
}

TEST_F(LanViewerSession, FilesBothWays) {
  ASSERT_TRUE(WaitUntil([&] { return !h->viewer->Toolbar().empty() && h->viewer->Toolbar()[4].enabled; },
                        std::chrono::seconds(5), [&] { h->Pump(); }));
  TempDir agentDownloads, sources;
  auto engine = AgentFileEngine(agent, agentDownloads.path());
  auto channel = agent.file;

  WriteBytes(sources.File("to-agent.txt"), "from the technician");
  std::filesystem::create_directory(sources.File("folder"));
  h->viewer->SendFiles({sources.File("missing"), sources.File("folder"), sources.File("to-agent.txt")});
  EXPECT_EQ(h->viewer->OverlayText(), t::kFolder);
  ASSERT_TRUE(WaitUntil([&] { return ReadBytes(agentDownloads.File("to-agent.txt")) == "from the technician"; },
                        std::chrono::seconds(10), [&] { h->Pump(); }));

  WriteBytes(sources.File("a.txt"), "one");
  WriteBytes(sources.File("b.txt"), "two");
  engine->SendFile(sources.File("a.txt"));
  engine->SendFile(sources.File("b.txt"));
  ASSERT_TRUE(WaitUntil([&] { return ReadBytes(downloads.File("b.txt")) == "two"; }, std::chrono::seconds(10),
                        [&] { h->Pump(); }));
  WaitUntil([] { return false; }, std::chrono::milliseconds(200), [&] { h->Pump(); });
  EXPECT_EQ(ReadBytes(downloads.File("a.txt")), "one");
  // Revealed once, not once per file; never by root, which starts no
  // file manager.
  EXPECT_EQ(reveals.size(), ::geteuid() == 0 ? 0u : 1u);
  channel->resetCallbacks();
}

TEST_F(LanViewerSession, SocketLossDuringTheSessionIsIgnoredThenAgentEnds) {
  agent.CloseSocket();
  WaitUntil([] { return false; }, std::chrono::milliseconds(300), [&] { h->Pump(); });
  EXPECT_TRUE(h->finishes.empty());
  // The picture goes on: input still flows.
  h->viewer->Wheel(120);
  ASSERT_TRUE(agent.WaitCtrl("wh"));
  // The agent closes its peer connection: the session is over.
  agent.pc->close();
  ASSERT_TRUE(h->WaitFinish());
  EXPECT_EQ(h->finishes[0], std::make_pair(std::string(t::kLost), true));
}

TEST_F(LanViewerSession, AgentEndsTheSession) {
  const uint8_t ctrl = XKeyCodeFor(*LookupKeyCode("ControlLeft"));
  h->viewer->Key(ctrl, true);
  agent.Send({{"type", "end"}});
  ASSERT_TRUE(h->WaitFinish());
  EXPECT_EQ(h->finishes[0], std::make_pair(std::string(t::kAgentEnded), true));
  // The held key was released at the end.
  ASSERT_TRUE(agent.WaitCtrl("kd"));
  auto up = agent.WaitCtrl("ku");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->value("c", ""), "ControlLeft");
}

}  // namespace

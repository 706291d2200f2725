// The built agent binary, end to end: inside a network namespace it
// registers with the scriptable server, the user allows a technician (a key
// press on the consent view), and the node-datachannel technician receives
// the screen. The frames it recorded are decoded and compared with the X
// server's own picture of the screen. The same runs with all UDP dropped in
// the namespace (ICE cannot connect and the agent falls back to the relay by
// itself) and with "--force-relay" while UDP works.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan/lan_viewer_script.h"
#include "screen/screen_canvas.h"
#include "support/agent_copy.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support_server/support_server.h"

// Xlib's macros clash with the test framework's names: include it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "support/display.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void PressReturn(Display* dpy) {
  KeyCode code = XKeysymToKeycode(dpy, XK_Return);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XFlush(dpy);
}

// Replays what the technician recorded: [kind u8][length u32 LE][bytes].
bool Replay(const std::string& path, ScreenCanvas& canvas, uint32_t& lastFrame) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at + 5 <= data.size()) {
    uint8_t kind = data[at];
    uint32_t len = data[at + 1] | (data[at + 2] << 8) | (data[at + 3] << 16) | (uint32_t{data[at + 4]} << 24);
    at += 5;
    if (at + len > data.size()) return false;
    if (kind == 0) {
      canvas.ApplyHeaderText(std::string_view(reinterpret_cast<const char*>(&data[at]), len));
    } else if (auto seq = canvas.ApplyMessage(&data[at], len)) {
      lastFrame = *seq;
    }
    at += len;
  }
  return at == data.size();
}

enum class Path { Direct, UdpDropped, ForcedRelay };

class AgentEndToEnd : public ::testing::TestWithParam<Path> {};

TEST_P(AgentEndToEnd, ScreenReachesTheTechnicianIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const Path path = GetParam();
  if (path == Path::UdpDropped && !RunQuiet("command -v nft")) GTEST_SKIP() << "needs nft (nftables) to drop UDP";
  const std::string display = EnvOr("DISPLAY");
  RAVO_SKIP_WITHOUT_DISPLAY();
  const std::string agentBinary = EnvOr("RAVO_BINARY_DIR", ".") + "/bin/RavoRemoteAgent";
  ASSERT_TRUE(fs::exists(agentBinary)) << agentBinary;

  std::string why;
  Display* dpy = OpenTestDisplay(display, &why);
  ASSERT_NE(dpy, nullptr) << why;
  RunQuiet("xsetroot -solid '#3a6ea5'");

  TestNamespace ns("ravo-e2e-");
  ASSERT_TRUE(ns.Make());
  // A firewall between the two sides that lets only TCP through.
  if (path == Path::UdpDropped) {
    ASSERT_TRUE(RunQuiet("ip netns exec " + ns.name +
                         " nft 'add table inet ravo; add chain inet ravo in { type filter hook input priority 0; }; "
                         "add rule inet ravo in meta l4proto udp drop'"));
  }
  ScopedTestCerts certs;
  ASSERT_TRUE(certs);
  const std::string home = certs->dir;
  MakeAgentHome(home);
  {
    std::ofstream ini(home + "/config/RavoRemote/agent.ini");
    ini << "[Agent]\r\nCaFile=" << certs->caFile << "\r\n";
  }
  const std::string agentCopy = PrivateAgentCopy(home);
  ASSERT_FALSE(agentCopy.empty());

  SupportServer server;
  ASSERT_TRUE(server.Start(*certs, "10.77.0.1", {"ip", "netns", "exec", ns.name}));
  const std::string dump = home + "/screen.dump";
  server.Command({{"cmd", "tech"}, {"bindAddress", "10.77.0.2"}, {"dumpFile", dump}});

  BackgroundProcess agent;
  std::vector<std::string> args = AgentCommand({"ip", "netns", "exec", ns.name}, agentCopy, home, display);
  args.insert(args.end(), {"--server-address", "10.77.0.1", "--server-port", std::to_string(server.Port()),
                           "--clinic-id", "E2E-1", "--clinic-name", "درمانگاه آزمون", "--lan-port", "0"});
  if (path == Path::ForcedRelay) args.push_back("--force-relay");
  ASSERT_TRUE(agent.Spawn(args));

  auto hello = server.WaitAgent("hello", 30000);
  ASSERT_TRUE(hello) << "the agent did not register";
  EXPECT_EQ((*hello)["msg"]["clinicId"], "E2E-1");
  // The computer and the user it runs for, as the technician's queue shows them.
  {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string shortHost(host);
    shortHost = shortHost.substr(0, shortHost.find('.'));
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ((*hello)["msg"]["machineName"], shortHost);
    EXPECT_EQ((*hello)["msg"]["windowsUser"], pw->pw_name);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idleRss = ResidentKiB(agent.pid());

  server.Command({{"cmd", "send"},
                  {"msg", {{"type", "connect-request"}, {"technician", "کارشناس آزمون"}, {"requestNo", 5},
                           {"iceServers", json::array()}}}});
  // The consent view takes the focus on its allow button; Enter allows.
  std::optional<json> consent;
  for (int i = 0; i < 10 && !consent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    PressReturn(dpy);
    consent = server.WaitAgent("consent", 1500);
  }
  ASSERT_TRUE(consent) << "the consent view did not take the key";
  EXPECT_EQ((*consent)["msg"]["accepted"], true);

  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-frame"), 30000)) << "no frame reached the technician";
  // Which way the frames came, and the code both sides show over the relay.
  const int offers = server.Count(SupportServer::IsAgent("offer"));
  const int relayKeys = server.Count(SupportServer::IsAgent("relay-key"));
  std::string sas;
  for (const auto& e : server.Events())
    if (e.value("ev", "") == "tech-relay-open") sas = e["sas"];
  std::ifstream log(home + "/run/RavoRemoteAgent.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (path == Path::Direct) {
    EXPECT_EQ(relayKeys, 0);
    // The technician's code, from the agent's reveal, is the banner's.
    std::string code;
    for (const auto& e : server.Events())
      if (e.value("ev", "") == "tech-code") code = e["code"];
    ASSERT_EQ(code.size(), 7u);
    EXPECT_NE(text.find("rtc: verification code " + code), std::string::npos);
  } else {
    // The commitment, then the key.
    EXPECT_EQ(relayKeys, 2);
    ASSERT_EQ(sas.size(), 7u);
    EXPECT_NE(text.find("relay: open, SAS " + sas), std::string::npos);
    // Forced: no direct attempt goes out; UDP dropped: one went out and failed.
    EXPECT_EQ(offers, path == Path::ForcedRelay ? 0 : 1);
  }
  // Wait until the screen is still and every frame is acknowledged.
  int lastSeen = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int frames = server.Count(SupportServer::IsEvent("tech-frame"));
    if (frames == lastSeen) break;
    lastSeen = frames;
  }
  const long sessionRss = ResidentKiB(agent.pid());

  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* shot = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);
  Window rr, cr;
  int px = 0, py = 0, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, root, &rr, &cr, &px, &py, &wx, &wy, &mask);

  ScreenCanvas canvas;
  uint32_t lastFrame = 0;
  ASSERT_TRUE(Replay(dump, canvas, lastFrame));
  ASSERT_EQ(canvas.Width(), attrs.width);
  ASSERT_EQ(canvas.Height(), attrs.height);
  EXPECT_GE(lastFrame, 1u);

  // The cursor is drawn into captures but not into XGetImage: skip it.
  uint64_t compared = 0, far = 0, sumDiff = 0;
  int farX0 = attrs.width, farY0 = attrs.height, farX1 = -1, farY1 = -1;
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      if (std::abs(x - px) < 48 && std::abs(y - py) < 48) continue;
      unsigned long p = XGetPixel(shot, x, y);
      const uint8_t* c = canvas.Pixels() + (static_cast<size_t>(y) * attrs.width + x) * 4;
      int db = std::abs(int(c[0]) - int(p & 0xff)), dg = std::abs(int(c[1]) - int((p >> 8) & 0xff)),
          dr = std::abs(int(c[2]) - int((p >> 16) & 0xff));
      int d = std::max({db, dg, dr});
      sumDiff += d;
      if (d > 48) {
        ++far;
        farX0 = std::min(farX0, x), farY0 = std::min(farY0, y);
        farX1 = std::max(farX1, x), farY1 = std::max(farY1, y);
      }
      ++compared;
    }
  }
  // RAVO_E2E_SAVE=folder keeps both pictures (PPM) for a look by eye.
  if (const std::string save = EnvOr("RAVO_E2E_SAVE"); !save.empty()) {
    std::ofstream a(save + "/e2e-screen.ppm", std::ios::binary), b(save + "/e2e-received.ppm", std::ios::binary);
    a << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
    b << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
    for (int y = 0; y < attrs.height; ++y)
      for (int x = 0; x < attrs.width; ++x) {
        unsigned long p = XGetPixel(shot, x, y);
        const uint8_t* c = canvas.Pixels() + (static_cast<size_t>(y) * attrs.width + x) * 4;
        char sp[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        char cp[3] = {char(c[2]), char(c[1]), char(c[0])};
        a.write(sp, 3);
        b.write(cp, 3);
      }
  }
  XDestroyImage(shot);
  const double meanDiff = double(sumDiff) / double(compared);
  std::printf("e2e %s: frames %u, mean difference %.3f, pixels off by >48: %llu of %llu (within %d,%d-%d,%d); "
              "rss idle %ld KiB, session %ld KiB\n",
              path == Path::Direct ? "direct" : path == Path::UdpDropped ? "udp dropped" : "forced relay", lastFrame,
              meanDiff, static_cast<unsigned long long>(far), static_cast<unsigned long long>(compared),
              farX0, farY0, farX1, farY1, idleRss, sessionRss);
  EXPECT_LT(meanDiff, 2.0);
  // JPEG tiles are lossy at anti-aliased text edges; PNG tiles are exact.
  EXPECT_LT(far, compared / 200);

  // Optional soak: keep the session going with a changing screen and watch
  // the resident memory (RAVO_E2E_SOAK_SECONDS, off by default).
  const int soak = std::atoi(EnvOr("RAVO_E2E_SOAK_SECONDS", "0").c_str());
  if (soak > 0) {
    const char* colors[] = {"#3a6ea5", "#a53a6e", "#6ea53a", "#202020"};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak);
    for (int i = 0; std::chrono::steady_clock::now() < until && i < 1000000; ++i) {
      RunQuiet(std::string("xsetroot -solid '") + colors[i % 4] + "'");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (i % 240 == 0)
        std::printf("soak: t=%ds rss %ld KiB frames %d\n", i / 4, ResidentKiB(agent.pid()),
                    server.Count(SupportServer::IsEvent("tech-frame")));
    }
    std::printf("soak: end rss %ld KiB\n", ResidentKiB(agent.pid()));
  }

  // Closing the program in session tells the server the session ended.
  EXPECT_EQ(agent.Terminate(), 0);
  EXPECT_TRUE(server.WaitAgent("end", 10000));
  server.Stop();
  XCloseDisplay(dpy);
  EXPECT_TRUE(fs::exists(home + "/bin/agent.ini")) << "the options were not saved beside the copy";
  EXPECT_FALSE(fs::exists(fs::path(agentBinary).parent_path() / "agent.ini"));
}

INSTANTIATE_TEST_SUITE_P(Paths, AgentEndToEnd, ::testing::Values(Path::Direct, Path::UdpDropped, Path::ForcedRelay),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return info.param == Path::Direct       ? std::string("Direct")
                                  : info.param == Path::UdpDropped ? std::string("UdpDropped")
                                                                   : std::string("ForcedRelay");
                         });

// RAVO_E2E_SAVE=folder keeps a picture of the whole screen under `name`.
void SaveScreen(const std::string& name) {
  const std::string save = EnvOr("RAVO_E2E_SAVE");
  if (save.empty()) return;
  RunQuiet("import -window root '" + save + "/" + name + ".png'");
}

// The agent started LAN-only in the namespace; a viewer on the other veth
// address asks for a session, the user allows it with Enter, and screen
// frames arrive over the namespace's addresses (never loopback).
TEST(AgentEndToEnd, LanViewerReachesTheAgentOverTheNetwork) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string display = EnvOr("DISPLAY");
  if (display.empty()) GTEST_SKIP() << "needs an X display";

  std::string why;
  Display* dpy = OpenTestDisplay(display, &why);
  ASSERT_NE(dpy, nullptr) << why;
  RunQuiet("xsetroot -solid '#3a6ea5'");
  TestNamespace ns("ravo-e2e-");
  ASSERT_TRUE(ns.Make());

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir.path();
  MakeAgentHome(home);
  const std::string agentCopy = PrivateAgentCopy(home);
  ASSERT_FALSE(agentCopy.empty());

  BackgroundProcess agent;
  std::vector<std::string> args = AgentCommand({"ip", "netns", "exec", ns.name}, agentCopy, home, display);
  args.insert(args.end(), {"--lan", "--lan-port", "47800"});
  ASSERT_TRUE(agent.Spawn(args));

  LanViewerScript viewer;
  ASSERT_TRUE(viewer.Start({"ip", "netns", "exec", ns.name}));
  const std::string url = "ws://10.77.0.1:47800/lan";
  const json peer = {{"bindAddress", "10.77.0.2"}};
  // The listener is up once a socket opens.
  bool open = false;
  for (int conn = 1; conn <= 40 && !open; ++conn) {
    viewer.Command({{"cmd", "open"}, {"conn", conn}, {"url", url}, {"localAddress", "10.77.0.2"}});
    open = viewer.WaitOpen(conn, 1000);
    if (open) viewer.Command({{"cmd", "close"}, {"conn", conn}});
    else std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(open) << "nothing listens on 10.77.0.1:47800";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  SaveScreen("e2e-lan-ready");

  // A wrong password is refused and the socket closed.
  viewer.Command({{"cmd", "open"}, {"conn", 100}, {"url", url}, {"localAddress", "10.77.0.2"}});
  ASSERT_TRUE(viewer.WaitOpen(100, 5000));
  viewer.Send(100, {{"type", "lan-hello"}, {"machine", "PC-12"}, {"password", "12345"}});
  auto denied = viewer.WaitMessage(100, 5000);
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, json({{"type", "denied"}, {"reason", "bad-password"}}));
  EXPECT_TRUE(viewer.WaitClosed(100, 5000));

  viewer.Command({{"cmd", "open"}, {"conn", 101}, {"url", url}, {"localAddress", "10.77.0.2"}, {"peer", peer}});
  ASSERT_TRUE(viewer.WaitOpen(101, 5000));
  viewer.Send(101, {{"type", "lan-hello"}, {"machine", "PC-12"}, {"user", "tech"}, {"technician", "مریم"},
                    {"agentVersion", "0.2.0"}, {"password", ""}});
  auto waiting = viewer.WaitMessage(101, 5000);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, json({{"type", "waiting"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SaveScreen("e2e-lan-consent");

  // The consent view has the focus on its allow button: Enter allows.
  std::optional<json> accepted;
  for (int i = 0; i < 10 && !accepted; ++i) {
    PressReturn(dpy);
    accepted = viewer.WaitMessage(101, 1500);
  }
  ASSERT_TRUE(accepted) << "the consent view did not take the key";
  EXPECT_EQ((*accepted)["type"], "accepted");
  EXPECT_TRUE((*accepted)["mouse"].is_boolean());
  auto offer = viewer.WaitMessage(101, 10000);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["type"], "offer");

  auto frame = viewer.WaitFor(LanViewerScript::IsEvent("frame"), 30000);
  ASSERT_TRUE(frame) << "no frame reached the viewer";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SaveScreen("e2e-lan-session");
  int frames = viewer.Count(LanViewerScript::IsEvent("frame"));
  // The agent's candidates are on the namespace's addresses, never loopback.
  int candidates = 0;
  for (const auto& raw : viewer.RawMessages(101)) {
    json m = json::parse(raw, nullptr, false);
    if (!m.is_object() || m.value("type", "") != "ice") continue;
    const std::string c = m.value("candidate", "");
    EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << c;
    candidates += c.find(" 10.77.0.") != std::string::npos;
  }
  EXPECT_GT(candidates, 0);

  // The technician ends it; the agent is ready again and still listening.
  viewer.Send(101, {{"type", "end"}});
  EXPECT_TRUE(viewer.WaitClosed(101, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  SaveScreen("e2e-lan-ended");
  viewer.Command({{"cmd", "open"}, {"conn", 102}, {"url", url}, {"localAddress", "10.77.0.2"}});
  ASSERT_TRUE(viewer.WaitOpen(102, 5000));
  viewer.Send(102, {{"type", "lan-hello"}, {"machine", "PC-13"}});
  auto again = viewer.WaitMessage(102, 5000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, json({{"type", "waiting"}}));

  std::printf("e2e lan: frames %d, candidates on 10.77.0.x %d\n", frames, candidates);
  EXPECT_EQ(agent.Terminate(), 0);
  viewer.Stop();
  XCloseDisplay(dpy);
  // The log names the requester's address and never a password.
  std::ifstream log(home + "/run/RavoRemoteAgent.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("lan request from 10.77.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("lan: wrong password from 10.77.0.2"), std::string::npos);
  EXPECT_EQ(text.find("12345"), std::string::npos);
}

}  // namespace

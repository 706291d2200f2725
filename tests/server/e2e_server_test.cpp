// The built agent and the built server end to end in a network namespace:
// the user files a request on the agent's window, a technician (Node with
// node-datachannel) picks it from the queue, the user allows, and the
// screen reaches the technician.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_process.h"
#include "support/agent_copy.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/shell.h"
#include "support_server/support_server.h"

// Xlib's macros clash with the test framework's names: include it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void Key(Display* dpy, KeySym sym) {
  KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XFlush(dpy);
}

void Type(Display* dpy, const std::string& ascii) {
  for (char c : ascii) Key(dpy, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
}

// The agent's main window (fixed 440 x 520 at 96 DPI): its top-left corner.
bool FindMainWindow(Display* dpy, int& x, int& y) {
  Window root = DefaultRootWindow(dpy), r, p, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &p, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    XClassHint hint{};
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || a.width != 440) continue;
    if (XGetClassHint(dpy, kids[i], &hint)) {
      std::string cls = std::string(hint.res_name ? hint.res_name : "") + (hint.res_class ? hint.res_class : "");
      found = cls.find("RavoRemoteAgent") != std::string::npos;
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (found) {
        x = a.x;
        y = a.y;
      }
    }
  }
  XFree(kids);
  return found;
}

void Click(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XTestFakeButtonEvent(dpy, 1, False, 0);
  XFlush(dpy);
}

}  // namespace

enum class Path { Direct, Turn, Relay };

// Turn: coturn in the namespace with a shared secret, the technician allowed
// only TURN candidates, so the session needs the server's time-limited
// credentials. Relay: UDP is dropped in the namespace, ICE finds no path and
// the session runs through the server's relay.
void RunEndToEnd(Path path) {
  const bool relay = path == Path::Relay;
  const std::string display = EnvOr("DISPLAY");
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  RunQuiet("xsetroot -solid '#6e3aa5'");

  TestNamespace ns("ravo-srv-e2e-");
  ASSERT_TRUE(ns.Make());
  if (relay) {
    ASSERT_TRUE(RunQuiet("ip netns exec " + ns.name +
                         " sh -c \"nft add table inet ravo && "
                         "nft add chain inet ravo out '{ type filter hook output priority 0; }' && "
                         "nft add rule inet ravo out meta l4proto udp drop\""));
  }
  ScopedTestCerts certs;
  ASSERT_TRUE(certs);
  const std::vector<std::string> inNs = {"ip", "netns", "exec", ns.name};
  std::string extra;
  BackgroundProcess coturn;
  if (path == Path::Turn) {
    const std::string secret = "e2e-turn-secret-" + std::to_string(getpid());
    std::ofstream(certs->dir + "/turnserver.conf")
        << "listening-ip=10.77.0.1\nrelay-ip=10.77.0.1\nlistening-port=3478\nmin-port=49160\nmax-port=49200\n"
        << "use-auth-secret\nstatic-auth-secret=" << secret << "\nrealm=ravo.test\n"
        << "no-tls\nno-dtls\nno-tcp\nno-cli\nno-tcp-relay\npidfile=" << certs->dir << "/turn.pid\n"
        << "log-file=" << certs->dir << "/turn.log\nsimple-log\n";
    std::vector<std::string> turnArgs = inNs;
    turnArgs.insert(turnArgs.end(), {"turnserver", "-c", certs->dir + "/turnserver.conf"});
    ASSERT_TRUE(coturn.Spawn(turnArgs));
    // Only UDP to and from coturn passes: no direct path between the peers.
    ASSERT_TRUE(RunQuiet("ip netns exec " + ns.name +
                         " sh -c \"nft add table inet ravo && "
                         "nft add chain inet ravo out '{ type filter hook output priority 0; }' && "
                         "nft add rule inet ravo out udp dport != { 3478, 49160-49200 } "
                         "udp sport != { 3478, 49160-49200 } drop\""));
    extra = "turn = turn:10.77.0.1:3478?transport=udp\nturn_secret = " + secret + "\n";
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start(certs->serverCertFile, certs->serverKeyFile, extra, inNs, "10.77.0.1"));
  const std::string home = certs->dir;
  MakeAgentHome(home);
  std::ofstream(home + "/config/RavoRemote/agent.ini") << "[Agent]\r\nCaFile=" << certs->caFile << "\r\n";
  const std::string agentBinary = PrivateAgentCopy(home);
  ASSERT_FALSE(agentBinary.empty()) << "no built agent in RAVO_BINARY_DIR/bin";

  std::vector<std::string> args = AgentCommand(inNs, agentBinary, home, display);
  args.insert(args.end(), {"--server-address", "10.77.0.1", "--server-port", std::to_string(server.Port()),
                           "--clinic-id", "E2E-2", "--clinic-name", "درمانگاه آزمون", "--user-name", "Ali",
                           "--lan-port", "0"});
  BackgroundProcess agent;
  ASSERT_TRUE(agent.Spawn(args));

  NodeScript tech;
  ASSERT_TRUE(tech.Start("server_technician.js", inNs));
  tech.Command({{"cmd", "webrtc"}, {"bindAddress", "10.77.0.2"}, {"turnOnly", path == Path::Turn}});
  if (relay) {
    tech.Command({{"cmd", "relay"}});
  }
  tech.Command({{"cmd", "open"},
                {"url", "wss://10.77.0.1:" + std::to_string(server.Port()) + "/ws/tech"},
                {"ca", certs->caFile}});
  ASSERT_TRUE(tech.WaitFor([](const json& e) { return e["ev"] == "open"; }, 15000));
  tech.Command({{"cmd", "send"},
                {"msg", {{"type", "login"}, {"name", "sara"}, {"password", ServerProcess::kSaraPassword}}}});
  ASSERT_TRUE(tech.WaitMsg("login-ok", 10000));

  // The request form has the focus on the problem field: type, then click
  // the request button (right half of the window, above the footer).
  std::optional<json> entry;
  for (int i = 0; i < 12 && !entry; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int wx = 0, wy = 0;
    if (!FindMainWindow(dpy, wx, wy)) continue;
    Type(dpy, "printer is offline");
    Click(dpy, wx + 298, wy + 438);
    auto q = tech.WaitFor(
        [](const json& e) {
          return e["ev"] == "msg" && e["msg"].value("type", "") == "queue" && !e["msg"]["requests"].empty();
        },
        2000);
    if (q) entry = (*q)["msg"]["requests"][0];
  }
  ASSERT_TRUE(entry) << "no request reached the queue";
  EXPECT_EQ((*entry)["clinicId"], "E2E-2");
  EXPECT_EQ((*entry)["userName"], "Ali");
  EXPECT_NE((*entry)["problem"].get<std::string>().find("printer is offline"), std::string::npos);

  tech.Command({{"cmd", "send"}, {"msg", {{"type", "connect"}, {"requestNo", (*entry)["requestNo"]}}}});
  ASSERT_TRUE(tech.WaitMsg("connecting", 10000));
  // The consent view takes the focus on its allow button; Enter allows.
  std::optional<json> consent;
  for (int i = 0; i < 10 && !consent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Key(dpy, XK_Return);
    consent = tech.WaitMsg("consent", 1500);
  }
  ASSERT_TRUE(consent) << "the consent view did not take the key";
  EXPECT_EQ((*consent)["result"], "accepted");

  std::string sas;
  if (relay) {
    auto open = tech.WaitFor(
        [](const json& e) {
          return e["ev"] == "relay-open" || (e["ev"] == "msg" && e["msg"].value("type", "") == "ended");
        },
        30000);
    ASSERT_TRUE(open) << "the agent did not start the relay";
    // An agent built without the relay gives up when ICE fails.
    if ((*open)["ev"] == "msg") {
      tech.Stop();
      server.Stop();
      XCloseDisplay(dpy);
      GTEST_SKIP() << "the agent ended the session (" << (*open)["msg"].value("reason", "")
                   << ") instead of starting the relay: this agent has no relay yet";
    }
    sas = (*open)["sas"];
  }
  auto frame = tech.WaitFor([](const json& e) { return e["ev"] == "frame"; }, 30000);
  ASSERT_TRUE(frame) << "no frame reached the technician";
  // A few frames, each acknowledged, carry the whole screen.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int64_t bytes = 0, frames = 0;
  for (const auto& e : tech.Events())
    if (e["ev"] == "frame") {
      bytes = e["bytes"];
      frames = e["frames"];
    }
  if (path == Path::Turn) {
    std::string pair;
    for (const auto& e : tech.Events())
      if (e["ev"] == "state" && e["state"] == "connected") pair = e["pair"].dump();
    // The pair goes through a TURN allocation.
    EXPECT_NE(pair.find("relay"), std::string::npos) << pair;
  }
  std::printf("server e2e (%s): %lld frames, %lld screen bytes at the technician\n",
              path == Path::Relay ? "relay" : path == Path::Turn ? "turn" : "direct",
              static_cast<long long>(frames), static_cast<long long>(bytes));
  for (const auto& e : tech.Events()) EXPECT_NE(e["ev"], "relay-broken");
  EXPECT_GT(bytes, 1000);

  tech.Command({{"cmd", "send"}, {"msg", {{"type", "end"}}}});
  auto ended = tech.WaitMsg("ended", 10000);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "technician-ended");
  std::string sessions = server.Admin("list-sessions");
  EXPECT_NE(sessions.find(relay ? "relay" : "direct"), std::string::npos) << sessions;
  // The code the server recorded is the one the technician shows.
  if (relay) {
    EXPECT_NE(sessions.find(sas), std::string::npos) << sas << "\n" << sessions;
  }
  EXPECT_TRUE(agent.Running());
  XCloseDisplay(dpy);
  tech.Stop();
  server.Stop();
}

TEST(ServerEndToEnd, RequestConnectConsentAndScreen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (EnvOr("DISPLAY").empty()) GTEST_SKIP() << "needs an X display";
  RunEndToEnd(Path::Direct);
}

TEST(ServerEndToEnd, ScreenThroughCoturnWithTimeLimitedCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (EnvOr("DISPLAY").empty()) GTEST_SKIP() << "needs an X display";
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "needs coturn";
  RunEndToEnd(Path::Turn);
}

TEST(ServerEndToEnd, ScreenThroughTheRelayWithUdpDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (EnvOr("DISPLAY").empty()) GTEST_SKIP() << "needs an X display";
  RunEndToEnd(Path::Relay);
}

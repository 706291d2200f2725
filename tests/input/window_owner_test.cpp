// Who owns a window, and so whether input may reach it, decided with real X
// clients of different users, local and over TCP, under a private Xvfb.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "input/desktop_spy.h"
#include "input/input_injector.h"
#include "input/x_test_client.h"
#include "input/xvfb_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kGeneration = 3;

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(WindowOwner, ServerVouchesForLocalClientsAndClaimsCountOnlyFromThisHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as root and as nobody";
  const char* clientPath = std::getenv("RAVO_X_WINDOW_CLIENT");
  if (!clientPath || access(clientPath, X_OK) != 0) GTEST_SKIP() << "x_window_client not built";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  TempDir runtime;  // the log and key-repeat state of the injector
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto server = XvfbServer::Start(1280, 800, /*tcp=*/true);
  if (!server) GTEST_SKIP() << "no X display: Xvfb could not be started";
  XTestClient focus(server->DisplayName());
  ASSERT_TRUE(focus.ok());

  const std::string self = HostName();
  struct Row {
    const char* label;
    bool asNobody;
    bool overTcp;
    const char* claimedPid;  // "0": none
    std::string machine;     // "-": none
    bool heldBack;
    bool reported;
  } rows[] = {
      {"root's window without _NET_WM_PID", false, false, "0", "-", true, true},
      {"root's window claiming a pid that does not exist", false, false, "999999", self, true, true},
      {"nobody's window claiming root's pid 1", true, false, "1", self, false, false},
      {"nobody's window without _NET_WM_PID", true, false, "0", "-", false, false},
      {"TCP window of this host claiming pid 1", false, true, "1", self, true, true},
      {"TCP window of another host claiming pid 1", false, true, "1", "elsewhere", false, true},
      {"TCP window of this host claiming no process here", false, true, "999999", self, false, true},
      {"TCP window without _NET_WM_PID", false, true, "0", self, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<std::string> argv;
    if (r.asNobody)
      for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
    argv.insert(argv.end(), {clientPath, r.overTcp ? server->TcpDisplayName() : server->DisplayName(), "100", "100",
                             "400", "300", r.claimedPid, r.machine});
    ChildProcess client;
    ASSERT_TRUE(client.Start(argv));
    auto line = client.NextLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "the X client did not start";
    std::istringstream fields(*line);
    unsigned long window = 0;
    int pid = 0;
    ASSERT_TRUE(fields >> window >> pid);
    focus.Focus(static_cast<Window>(window));

    auto real = OpenX11DesktopInput(server->DisplayName().c_str());
    ASSERT_TRUE(real);
    auto spy = std::make_unique<DesktopSpy>(std::move(real));
    DesktopSpy* calls = spy.get();
    InputInjector injector(std::move(spy), MakeSystemProcessTable(), /*agentElevated=*/false);
    injector.SetGeneration(kGeneration);
    injector.SetPermissions(true, true, false);
    EXPECT_EQ(injector.Handle(R"({"t":"kd","c":"KeyA"})", kGeneration), r.reported);
    EXPECT_EQ(calls->calls.empty(), r.heldBack);
    injector.ReleaseAll();
    client.Stop();
  }
}

}  // namespace

// Administrator access end to end, with a system bus and a polkit daemon of
// the test's own (in a private mount namespace, with our action installed
// and a rule the test writes). The agent runs as a plain user (nobody) in a
// forked child on an X server that requires authorisation; a real X client
// runs as root on that display. The rule answers after a second, as an
// administrator would, so the window's answering is seen while it waits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/app.h"
#include "app/app_texts.h"
#include "input/input_injector.h"
#include "input/xvfb_server.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/display.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/main_window.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
constexpr int kWidth = 800, kHeight = 600;
// Where the root client's window lies, and a point inside it.
constexpr int kWinX = 100, kWinY = 100, kWinW = 300, kWinH = 200;
constexpr int kClickX = 200, kClickY = 180;
using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A fresh X authority cookie, in hexadecimal.
std::string NewCookie() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

int RunQuietly(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Bounded wait for a child's exit; its exit code, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {}) {
  int raw = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit, meanwhile, 20ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::map<std::string, std::string> ReadResults(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Processes that are `root` or descend from it, each with its uids.
std::vector<std::pair<pid_t, std::string>> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> uids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "status");
    std::string line;
    pid_t pid = std::atoi(name.c_str()), ppid = 0;
    while (std::getline(in, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
      if (line.rfind("Uid:", 0) == 0) uids[pid] = line.substr(4);
    }
    parent[pid] = ppid;
  }
  std::vector<std::pair<pid_t, std::string>> tree;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        tree.emplace_back(pid, uids[pid]);
        break;
      }
    }
  }
  return tree;
}

bool AnyRoot(const std::string& uidLine) {
  std::istringstream fields(uidLine);
  long id = -1;
  while (fields >> id)
    if (id == 0) return true;
  return false;
}

struct Case {
  const char* what;
  // The rule's answer for the test user, after its pause.
  const char* answer;
  bool granted;
  const char* logLine;
};

// The agent, as the plain user. It writes what it saw to `results`.
int Agent(const std::string& home, const std::string& display, const std::string& xauthority,
          const std::string& results) {
  ::clearenv();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  ::setenv("TMPDIR", (home + "/run").c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  std::ofstream out(results);
  int argc = 1;
  char name[] = "agent";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  AppOptions o;
  AgentConfig c;
  c.lanOnly = true;
  c.lanPort = 0;
  c.allowMouse = true;
  c.allowKeyboard = true;
  o.config = c;
  o.configPaths = ConfigPaths{home + "/agent.ini", home + "/program.ini", home};
  o.dpi = 96;
  o.listenForActivation = false;
  App app(o);
  if (!app.Start()) return 12;
  out << "elevatedAtStart=" << app.Elevated() << "\n";
  auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
  app.Callbacks().changePermissions(UiPerms{true, true, true});
  out << "pending=" << app.ElevationPending() << "\n";
  // While polkit waits, the window works: a permission change takes effect
  // at once (and asks nothing more).
  WaitUntil([] { return false; }, 300ms, pump);
  app.Callbacks().changePermissions(UiPerms{true, false, true});
  const bool keyboardOff = !app.Window()->Perms().keyboard;
  app.Callbacks().changePermissions(UiPerms{true, true, true});
  out << "answeredWhilePending=" << (keyboardOff && app.Window()->Perms().keyboard && app.ElevationPending()) << "\n";
  if (!WaitUntil([&] { return !app.ElevationPending(); }, 30s, pump)) return 14;
  auto texts = app.Window()->DrawnTexts();
  out << "elevated=" << app.Elevated() << "\n"
      << "admin=" << app.Window()->Perms().admin << "\n"
      << "refusalShown=" << (std::find(texts.begin(), texts.end(), std::string(kAdminRefused)) != texts.end())
      << "\n";
  // A click into the root client's window, as the technician's would come.
  InputInjector* input = app.Injector();
  if (!input) return 15;
  input->SetGeneration(5);
  auto at = [](int px, int total) { return std::to_string(static_cast<double>(px) / (total - 1)); };
  const std::string point = "\"x\":" + at(kClickX, kWidth) + ",\"y\":" + at(kClickY, kHeight);
  const std::string down = "{\"t\":\"md\",\"b\":0," + point + "}", up = "{\"t\":\"mu\",\"b\":0," + point + "}";
  const bool heldDown = input->Handle(std::string_view(down), 5);
  input->Handle(std::string_view(up), 5);
  out << "heldBack=" << heldDown << "\n";
  WaitUntil([] { return false; }, 300ms, pump);
  out.flush();
  app.Shutdown();
  return 0;
}

class Elevation : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    for (const char* tool :
         {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/xev", "/usr/bin/xauth"})
      if (::access(tool, X_OK) != 0) {
        missing = std::string(tool) + " is not installed";
        return;
      }
    if (!::getpwuid(kUser)) {
      missing = "no user 65534 to run the agent as";
      return;
    }
    const char* action = std::getenv("RAVO_POLKIT_ACTION");
    if (!action || ::access(action, R_OK) != 0) {
      missing = "RAVO_POLKIT_ACTION does not name the action file";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      missing = "no private mount namespace here";
      return;
    }
    box = new TempDir;
    ::chmod(box->path().c_str(), 0711);
    const std::string busDir = box->File("bus"), rules = box->File("rules"), actions = box->File("actions");
    for (const auto& d : {busDir, rules, actions}) ::mkdir(d.c_str(), 0755);
    // Only our action: what polkit knows of it comes from the shipped file.
    std::filesystem::copy_file(action, actions + "/" + std::filesystem::path(action).filename().string());
    ::mkdir("/run/dbus", 0755);
    if (::mount(busDir.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(rules.c_str(), "/etc/polkit-1/rules.d", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(actions.c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr) != 0) {
      missing = "cannot mount the private bus and polkit folders";
      return;
    }
    std::string conf = ReadBytes("/usr/share/dbus-1/system.conf");
    auto replace = [&](const std::string& from, const std::string& to) {
      if (size_t at = conf.find(from); at != std::string::npos) conf.replace(at, from.size(), to);
    };
    replace("<includedir>system.d</includedir>", "<includedir>/usr/share/dbus-1/system.d</includedir>");
    replace("<fork/>", "");
    replace("<syslog/>", "");
    // polkit is the test's own, never one the bus starts by itself.
    replace("<standard_system_servicedirs/>", "");
    Write(box->File("system.conf"), conf);
    bus = new BackgroundProcess;
    if (!bus->Spawn({"/usr/bin/dbus-daemon", "--config-file=" + box->File("system.conf"), "--nofork", "--nosyslog"}) ||
        !WaitUntil([] { return ::access("/run/dbus/system_bus_socket", F_OK) == 0; }, 10s, {}, 20ms)) {
      missing = "the private system bus did not start";
      return;
    }

    // An X server that lets in only clients with its cookie.
    Write(box->File("server.auth"), "", 0600);
    const std::string cookie = NewCookie();
    if (RunQuietly({"xauth", "-f", box->File("server.auth"), "add", ":0", ".", cookie}) != 0) {
      missing = "xauth cannot write a cookie";
      return;
    }
    x = XvfbServer::Start(kWidth, kHeight, false, box->File("server.auth")).release();
    if (!x) {
      missing = "Xvfb could not be started";
      return;
    }
    for (const std::string& f : {box->File("root.auth"), box->File("user.auth")})
      RunQuietly({"xauth", "-f", f, "add", x->DisplayName(), ".", cookie});
    ::chown(box->File("user.auth").c_str(), kUser, kGroup);
    ::setenv("XAUTHORITY", box->File("nothing.auth").c_str(), 1);
    letInWithoutCookie = OpenTestDisplay(x->DisplayName()) != nullptr;
  }

  static void TearDownTestSuite() {
    delete x;
    delete bus;
    delete box;
    x = nullptr;
    bus = nullptr;
    box = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private system bus and polkit daemon";
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  static inline std::string missing;
  static inline bool letInWithoutCookie = false;
  static inline TempDir* box = nullptr;
  static inline BackgroundProcess* bus = nullptr;
  static inline XvfbServer* x = nullptr;
};

TEST_P(Elevation, PolkitDecidesWhetherInputReachesRootsWindow) {
  const Case& c = GetParam();
  EXPECT_FALSE(letInWithoutCookie) << "the X server let in a client without its cookie";

  Write(box->File("rules/10-test.rules"),
        std::string("polkit.addRule(function(action, subject) {\n"
                    "  if (action.id != \"org.ravoremote.agent.control-administrator-windows\") return;\n"
                    "  polkit.spawn([\"/bin/sleep\", \"1\"]);\n"
                    "  if (subject.user == \"nobody\") return polkit.Result.") +
            c.answer + ";\n});\n");
  BackgroundProcess polkit;
  ASSERT_TRUE(polkit.Spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"}));
  ASSERT_TRUE(WaitUntil([] {
    return RunQuietly({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.PolicyKit1",
                "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Peer.Ping"}) == 0;
  }, 10s, {}, 50ms)) << "polkit did not come up";

  // A real client of root's: xev reports every button press in its window.
  ::setenv("XAUTHORITY", box->File("root.auth").c_str(), 1);
  ChildProcess xev;
  ASSERT_TRUE(xev.Start({"xev", "-display", x->DisplayName(), "-geometry",
                         std::to_string(kWinW) + "x" + std::to_string(kWinH) + "+" + std::to_string(kWinX) + "+" +
                             std::to_string(kWinY),
                         "-event", "button", "-event", "structure"}));
  ASSERT_TRUE(xev.NextMatching([](const std::string& l) { return l.find("MapNotify") != std::string::npos; }, 10s))
      << "xev did not map its window";

  TempDir home;
  ::chmod(home.path().c_str(), 0755);
  ::chown(home.path().c_str(), kUser, kGroup);
  const std::string run = home.File("run"), results = box->File("results");
  ::mkdir(run.c_str(), 0700);
  ::chown(run.c_str(), kUser, kGroup);
  Write(results, "", 0666);
  // The child is root until it drops to the user; the parent looks at /proc
  // only once it has.
  int dropped[2];
  ASSERT_EQ(::pipe(dropped), 0);
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(dropped[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(10);
    if (::write(dropped[1], "u", 1) != 1) ::_exit(11);
    ::close(dropped[1]);
    ::_exit(Agent(home.path(), x->DisplayName(), box->File("user.auth"), results));
  }
  ::close(dropped[1]);
  char mark = 0;
  // One byte, or end of file when the child failed before it.
  while (::read(dropped[0], &mark, 1) < 0 && errno == EINTR) {
  }
  ::close(dropped[0]);

  // Nothing of the agent runs as root at any time, however it is answered.
  std::vector<std::string> rootProcesses;
  int looks = 0;
  const int code = WaitExit(agent, 60s, [&] {
    ++looks;
    for (const auto& [pid, uids] : ProcessTree(agent))
      if (AnyRoot(uids)) rootProcesses.push_back(std::to_string(pid) + " uids" + uids);
  });
  const std::string log = ReadBytes(run + "/RavoRemoteAgent.log");
  ASSERT_EQ(code, 0) << log;
  EXPECT_GT(looks, 5);
  EXPECT_TRUE(rootProcesses.empty()) << rootProcesses.front();

  auto r = ReadResults(results);
  EXPECT_EQ(r["elevatedAtStart"], "0");
  EXPECT_EQ(r["pending"], "1");
  EXPECT_EQ(r["answeredWhilePending"], "1") << "the window did not answer while polkit decided";
  EXPECT_EQ(r["elevated"], c.granted ? "1" : "0") << log;
  EXPECT_EQ(r["admin"], c.granted ? "1" : "0");
  EXPECT_EQ(r["refusalShown"], c.granted ? "0" : "1");
  EXPECT_EQ(r["heldBack"], c.granted ? "0" : "1");
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;

  const bool pressed = xev.NextMatching([](const std::string& l) { return l.find("ButtonPress") != std::string::npos; },
                                        c.granted ? 10s : 1s)
                           .has_value();
  EXPECT_EQ(pressed, c.granted) << "input to root's window " << (c.granted ? "never arrived" : "was not held back");
  xev.Stop(1s);
  polkit.Terminate(5s);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Elevation,
    ::testing::Values(Case{"granted", "YES", true, "elevation: administrator access granted"},
                      Case{"denied", "NO", false, "elevation declined or failed: 1"},
                      // No rule's answer and no authentication agent to ask.
                      Case{"nobody to authenticate", "AUTH_ADMIN", false, "elevation declined or failed: 1"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace

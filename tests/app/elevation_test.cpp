// The elevated relaunch end to end. The agent asking for administrator
// access runs as a plain user (nobody) in a forked child; a stand-in for
// pkexec records what it was given and then either declines (status 126) or
// asks this test, which is root, to start the copy as root with PKEXEC_UID
// naming that user, its standard output being the stand-in's, as pkexec
// does by executing the program in its own place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/app_texts.h"
#include "platform/instance_lock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/main_window.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void MakeUserFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  ::chown(path.c_str(), kUser, kGroup);
}

// What the old agent's configuration holds; its relaunch passes it on.
AgentConfig OldConfig() {
  AgentConfig c;
  c.clinicId = "C-17";
  c.clinicName = "درمانگاه نمونه";
  c.userName = "مریم";
  c.serverUrl = "https://127.0.0.1:9";
  c.serverAddress = "https://127.0.0.1";
  c.serverPort = "9";
  c.lanOnly = true;
  c.lanPort = 0;
  return c;
}

struct Sandbox {
  TempDir root;
  std::string bin, home, runtime, broker;

  Sandbox() {
    ::chmod(root.path().c_str(), 0711);
    bin = root.File("bin");
    ::mkdir(bin.c_str(), 0755);
    std::filesystem::copy_file(std::getenv("RAVO_AGENT"), bin + "/RavoRemoteAgent");
    ::chmod((bin + "/RavoRemoteAgent").c_str(), 0755);
    std::string user = root.File("user");
    MakeUserFolder(user);
    home = user + "/home";
    runtime = user + "/run";
    broker = user + "/broker";
    for (const auto& p : {home, runtime, broker}) MakeUserFolder(p);
    Write(bin + "/elevate",
          "#!/bin/sh\n"
          "d='" + broker + "'\n"
          "echo $$ > \"$d/pid.tmp\" && mv \"$d/pid.tmp\" \"$d/pid\"\n"
          "env > \"$d/env\"\n"
          "printf '%s\\0' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"
          "[ \"$(cat \"$d/mode\")\" = dismiss ] && exit 126\n"
          "i=0\n"
          "while [ -d \"$d\" ] && [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
          "exit 0\n",
          0755);
  }
  // The instance lock and activation socket of an agent on `display`.
  std::string Lock(const std::string& display) const { return Instance(display) + ".lock"; }
  std::string Sock(const std::string& display) const { return Instance(display) + ".sock"; }
  std::string Instance(const std::string& display) const {
    return runtime + "/RavoRemoteAgent-" + InstanceDisplayKey(display);
  }
  std::string Log() const { return runtime + "/RavoRemoteAgent.log"; }
  std::string Ini() const { return home + "/.config/RavoRemote/agent.ini"; }
};

// The old agent, as the plain user. Its exit code tells the test how the
// attempt ended: 0 closed for the copy, 2 refused with the window working.
int OldAgent(const Sandbox& s, const std::string& command, const std::string& display) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) return 10;
  ::clearenv();
  ::setenv("HOME", s.home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", s.runtime.c_str(), 1);
  ::setenv("TMPDIR", s.runtime.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("XAUTHORITY", (s.home + "/.Xauthority").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  if (!AcquireSingleInstance()) return 11;
  int argc = 1;
  char name[] = "old-agent";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  AppOptions o;
  o.config = OldConfig();
  o.configPaths = ConfigPaths{UserConfigPath(), s.bin + "/agent.ini", s.bin};
  o.elevated = false;
  o.noInput = true;
  o.dpi = 96;
  o.elevateCommand = command.empty() ? s.bin + "/elevate" : command;
  o.relaunchProgram = s.bin + "/RavoRemoteAgent";
  App app(o);
  if (!app.Start()) return 12;
  app.Callbacks().changePermissions(UiPerms{true, true, true});
  if (!app.ElevationPending()) return 13;
  auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
  if (!WaitUntil([&] { return !app.ElevationPending(); }, 60s, pump)) return 14;
  if (!app.Window()->isVisible()) return 0;
  auto texts = app.Window()->DrawnTexts();
  if (std::find(texts.begin(), texts.end(), std::string(kAdminRefused)) == texts.end()) return 15;
  if (app.Window()->Perms().admin) return 16;
  // The window still answers.
  app.Callbacks().changePermissions(UiPerms{false, true, false});
  if (app.Window()->Perms().mouse) return 17;
  Write(s.broker + "/refused", "");
  if (!WaitUntil([&] { return ::access((s.broker + "/done").c_str(), F_OK) == 0; }, 60s, pump)) return 18;
  app.Shutdown();
  return 2;
}

bool LockHeldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Bounded wait for a child's exit; its exit code, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  int raw = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit, {}, 20ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  return out;
}

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user and its copy as root";
    if (!::getpwuid(kUser)) GTEST_SKIP() << "no user 65534 to act for";
    const char* agent = std::getenv("RAVO_AGENT");
    if (!agent || ::access(agent, X_OK) != 0) GTEST_SKIP() << "RAVO_AGENT does not name the agent binary";
    box = std::make_unique<Sandbox>();
  }
  void TearDown() override {
    if (copy > 0) {
      ::kill(copy, SIGTERM);
      WaitExit(copy, 10s);
    }
    if (old > 0) {
      if (box) Write(box->broker + "/release", "");
      ::kill(old, SIGKILL);
      ::waitpid(old, nullptr, 0);
    }
  }

  void StartOld(const std::string& mode, const std::string& command = "", const std::string& display = ":147") {
    Write(box->broker + "/mode", mode);
    old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) ::_exit(OldAgent(*box, command, display));
  }

  std::vector<std::string> RecordedArgs() {
    const std::string path = box->broker + "/args";
    EXPECT_TRUE(WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, 60s, {}, 20ms)) << "never asked";
    return SplitNul(Read(path));
  }

  std::unique_ptr<Sandbox> box;
  pid_t old = -1;
  pid_t copy = -1;
};

TEST_F(Elevation, CopyTakesOverAsRootForTheUser) {
  StartOld("go");
  std::vector<std::string> args = RecordedArgs();
  // No shell: env puts the session back, then the agent with its arguments.
  const std::vector<std::string> expected = {
      "/usr/bin/env",
      "DISPLAY=:147",
      "XAUTHORITY=" + box->home + "/.Xauthority",
      "HOME=" + box->home,
      "XDG_RUNTIME_DIR=" + box->runtime,
      box->bin + "/RavoRemoteAgent",
      "--clinic-id", "C-17", "--clinic-name", "درمانگاه نمونه", "--user-name", "مریم",
      "--server", "https://127.0.0.1:9", "--lan", "--lan-port", "0", "--elevated-attempt"};
  ASSERT_EQ(args, expected);
  EXPECT_NE(Read(box->broker + "/env").find("DISPLAY=:147\n"), std::string::npos);
  // The old agent gave up the instance while it waits.
  EXPECT_FALSE(LockHeldElsewhere(box->Lock(":147")));

  // Files the copy makes must be new: the user's settings folder and log go.
  std::filesystem::remove_all(box->home + "/.config");
  ::unlink(box->Log().c_str());
  const std::string stdoutOfStandIn = "/proc/" + Read(box->broker + "/pid").substr(0, Read(box->broker + "/pid").find('\n')) + "/fd/1";
  copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    int out = ::open(stdoutOfStandIn.c_str(), O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(20);
    // What pkexec leaves of the environment, and the display the test lacks.
    ::clearenv();
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("PKEXEC_UID", "65534", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(21);
  }

  // The old agent closes through its close path once the copy runs.
  EXPECT_EQ(WaitExit(old, 60s), 0);
  old = -1;
  ASSERT_TRUE(WaitUntil([&] { return ::access(box->Ini().c_str(), F_OK) == 0; }, 30s, {}, 20ms))
      << "the copy never saved the user's settings\n" << Read(box->Log());
  EXPECT_TRUE(LockHeldElsewhere(box->Lock(":147")));
  const std::string log = Read(box->Log());
  EXPECT_NE(log.find("elevation: the elevated copy took over"), std::string::npos) << log;
  EXPECT_NE(log.find("agent start v0.2.0 (elevated)"), std::string::npos) << log;
  ASSERT_TRUE(WaitUntil([&] { return ::access(box->Sock(":147").c_str(), F_OK) == 0; },
                        30s, {}, 20ms));
  for (const std::string& p : {box->Log(), box->home + "/.config", box->home + "/.config/RavoRemote", box->Ini(),
                               box->Lock(":147"), box->Sock(":147")})
    EXPECT_EQ(OwnerOf(p), kUser) << p;
  EXPECT_NE(Read(box->Ini()).find('C'), std::string::npos);

  ::kill(copy, SIGTERM);
  EXPECT_EQ(WaitExit(copy, 20s), 0);
  copy = -1;
  Write(box->broker + "/release", "");
}

TEST_F(Elevation, DismissedAuthenticationKeepsTheAgent) {
  StartOld("dismiss");
  RecordedArgs();
  ASSERT_TRUE(WaitUntil([&] { return ::access((box->broker + "/refused").c_str(), F_OK) == 0; }, 60s, {}, 20ms))
      << Read(box->Log());
  EXPECT_TRUE(LockHeldElsewhere(box->Lock(":147")));
  EXPECT_NE(Read(box->Log()).find("elevation declined or failed: 126"), std::string::npos) << Read(box->Log());
  Write(box->broker + "/done", "");
  EXPECT_EQ(WaitExit(old, 30s), 2);
  old = -1;
}

// The real pkexec, in a private mount namespace: its own system bus and
// polkit daemon, and a rule that lets the test user run programs as root
// without a password (there is nobody to type one).
TEST_F(Elevation, RealPkexecStartsTheCopy) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display: the copy started by pkexec needs one";
  for (const char* tool : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string busDir = box->root.File("bus"), rules = box->root.File("rules");
  ::mkdir(busDir.c_str(), 0755);
  ::mkdir(rules.c_str(), 0755);
  Write(rules + "/10-test.rules",
        "polkit.addRule(function(action, subject) {\n"
        "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"nobody\")\n"
        "    return polkit.Result.YES;\n});\n");
  ASSERT_EQ(::mount(busDir.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(rules.c_str(), "/etc/polkit-1/rules.d", nullptr, MS_BIND, nullptr), 0);
  std::string conf = Read("/usr/share/dbus-1/system.conf");
  auto replace = [&](const std::string& from, const std::string& to) {
    if (size_t at = conf.find(from); at != std::string::npos) conf.replace(at, from.size(), to);
  };
  replace("<includedir>system.d</includedir>", "<includedir>/usr/share/dbus-1/system.d</includedir>");
  replace("<fork/>", "");
  replace("<syslog/>", "");
  Write(box->root.File("system.conf"), conf);
  auto spawn = [](std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    return pid;
  };
  pid_t bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + box->root.File("system.conf"), "--nofork", "--nosyslog"});
  ASSERT_TRUE(WaitUntil([] { return ::access("/run/dbus/system_bus_socket", F_OK) == 0; }, 10s, {}, 20ms));
  pid_t polkit = spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"});
  struct Stop {
    pid_t a, b;
    ~Stop() {
      for (pid_t p : {a, b}) {
        ::kill(p, SIGTERM);
        WaitExit(p, 5s);
      }
    }
  } stop{polkit, bus};

  StartOld("go", "pkexec", display);
  // pkexec executes the copy in its own place: the old agent's child.
  ASSERT_EQ(WaitExit(old, 60s), 0) << Read(box->Log());
  old = -1;
  const std::string log = Read(box->Log());
  EXPECT_NE(log.find("agent start v0.2.0 (elevated)"), std::string::npos) << log;
  EXPECT_NE(log.find("elevation: the elevated copy took over"), std::string::npos) << log;
  EXPECT_TRUE(LockHeldElsewhere(box->Lock(display)));
  ASSERT_TRUE(WaitUntil([&] { return ::access(box->Sock(display).c_str(), F_OK) == 0; },
                        30s, {}, 20ms));
  EXPECT_EQ(OwnerOf(box->Sock(display)), kUser);
  // The copy is no child of ours: it is found by its executable and ended.
  pid_t found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == box->bin + "/RavoRemoteAgent") {
      found = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
      break;
    }
  }
  ASSERT_GT(found, 0);
  ::kill(found, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(found, 0) != 0; }, 20s, {}, 20ms));
}

}  // namespace

#include "platform/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/sysinfo.h"

extern char** environ;

namespace {

constexpr char kReady[] = "ready\n";

int ExitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads until the copy reports its start or closes its output (it exited,
// or its authentication was refused), then reaps it in the latter case.
void Watch(pid_t pid, int readFd, const std::function<void(ElevationOutcome)>& done) {
  std::string got;
  char buf[64];
  bool ready = false;
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find(kReady) != std::string::npos) {
      ready = true;
      break;
    }
    if (got.size() > 4096) got.erase(0, got.size() - 16);  // noise on stdout
  }
  ::close(readFd);
  ElevationOutcome outcome;
  if (ready) {
    outcome.started = true;
  } else {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, 0);
    while (r < 0 && errno == EINTR);
    outcome.status = r == pid ? ExitStatus(raw) : -1;
  }
  done(outcome);
}

}  // namespace

std::string ElevationCommand() {
  const char* v = std::getenv("RAVO_ELEVATE_COMMAND");
  if (v && *v) return v;
  return RAVO_ELEVATE_COMMAND;
}

std::vector<std::string> SessionEnvironment() {
  static const char* const kNames[] = {"DISPLAY",         "XAUTHORITY",     "HOME", "XDG_RUNTIME_DIR",
                                       "XDG_CONFIG_HOME", "XDG_STATE_HOME", "LANG", "LC_ALL"};
  std::vector<std::string> env;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    if (v && *v) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool StartElevatedCopy(const std::string& command, const std::string& program,
                       const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                       std::function<void(ElevationOutcome)> done, int& status) {
  status = 127;
  std::vector<std::string> argv{command, "/usr/bin/env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, command.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return false;
  }
  try {
    std::thread(Watch, pid, fds[0], std::move(done)).detach();
  } catch (...) {
    // Without a watcher nobody could tell; the copy runs on its own.
    ::close(fds[0]);
    return false;
  }
  return true;
}

void ReportElevatedStart() {
  ssize_t unused = ::write(STDOUT_FILENO, kReady, sizeof kReady - 1);
  (void)unused;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

bool MoveUacPromptsToNormalDesktop() { return IsProcessElevated(); }

void RestoreUacPromptSetting() {}

#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

long ResidentKiB(pid_t pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

namespace {

// Reaps `pid` once it exits within `grace`; false when it is still running.
bool WaitExit(pid_t pid, int& status, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20000);
  }
}

// Forks and runs argv; `wire` sets up the child's streams before the exec.
// The child dies with the test, even when the test is killed.
pid_t Launch(const std::vector<std::string>& argv, const std::function<void()>& wire) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    wire();
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, LineHandler onLine, Read read) {
  if (pid_ > 0 || argv.empty()) return false;
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_ = Launch(argv, [&] {
    dup2(in[0], 0);
    if (read == Read::Stderr) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      dup2(out[1], 2);
    } else {
      dup2(out[1], 1);
    }
  });
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  toChild_ = in[1];
  onLine_ = std::move(onLine);
  reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd); });
  return true;
}

void ChildProcess::ReadLoop(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (onLine_) {
        onLine_(std::move(line));
      } else {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::NextLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return next_ < lines_.size() || eof_; })) return std::nullopt;
  if (next_ >= lines_.size()) return std::nullopt;
  return lines_[next_++];
}

std::optional<std::string> ChildProcess::NextMatching(const std::function<bool(const std::string&)>& match,
                                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto line = NextLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ChildProcess::WriteLine(std::string_view line) {
  if (toChild_ < 0) return false;
  std::string out(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = write(toChild_, p, left);
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (toChild_ >= 0) close(toChild_);
  toChild_ = -1;
}

bool ChildProcess::Ended() const {
  std::lock_guard lock(mutex_);
  return eof_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  int status = -1;
  if (pid_ > 0) {
    CloseInput();
    if (!WaitExit(pid_, status, grace)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status;
}

bool BackgroundProcess::Spawn(const std::vector<std::string>& argv) {
  if (pid_ > 0 || argv.empty()) return false;
  pid_ = Launch(argv, [] {});
  return pid_ > 0;
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int BackgroundProcess::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::exchange(exitCode_, -1);
  kill(pid_, SIGTERM);
  int status = 0;
  const bool exited = WaitExit(pid_, status, grace);
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  exitCode_ = -1;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

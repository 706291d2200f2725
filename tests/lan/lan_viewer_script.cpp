#include "lan/lan_viewer_script.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

std::string ScriptPath() {
  const char* src = getenv("RAVO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/node/lan_viewer.js";
}

}  // namespace

bool LanViewerScript::Start(const std::vector<std::string>& prefix) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> args = prefix;
  args.push_back("/usr/bin/node");
  args.push_back(ScriptPath());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  toChild = in[1];
  reader = std::thread([this, fd = out[0]] { ReadLoop(fd); });
  return WaitFor(IsEvent("ready"), 20000).has_value();
}

void LanViewerScript::ReadLoop(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      Json j = Json::parse(buf.substr(0, nl), nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex);
      events.push_back(std::move(j));
      taken.push_back(false);
      cv.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex);
  eof = true;
  cv.notify_all();
}

void LanViewerScript::Stop() {
  if (pid > 0) {
    kill(pid, SIGCONT);  // a test may have frozen it
    Command({{"cmd", "quit"}});
    close(toChild);
    toChild = -1;
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 60 && !exited; ++i) {
      exited = waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) usleep(50000);
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  if (reader.joinable()) reader.join();
}

void LanViewerScript::Command(const Json& command) {
  if (toChild < 0) return;
  std::string line = command.dump() + "\n";
  ssize_t unused = write(toChild, line.data(), line.size());
  (void)unused;
}

void LanViewerScript::Open(int conn, const std::string& url, const Json& peer) {
  Json c = {{"cmd", "open"}, {"conn", conn}, {"url", url}};
  if (!peer.is_null()) c["peer"] = peer;
  Command(c);
}

std::optional<LanViewerScript::Json> LanViewerScript::WaitFor(const Pred& pred, int timeoutMs,
                                                              const std::function<void()>& pump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mutex);
  for (;;) {
    for (size_t i = 0; i < events.size(); ++i)
      if (!taken[i] && pred(events[i])) {
        taken[i] = true;
        return events[i];
      }
    if (std::chrono::steady_clock::now() >= deadline || (eof && !pump)) return std::nullopt;
    if (pump) {
      lock.unlock();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

LanViewerScript::Pred LanViewerScript::IsEvent(const std::string& ev, int conn) {
  return [ev, conn](const Json& j) {
    return j.value("ev", "") == ev && (conn < 0 || j.value("conn", -1) == conn);
  };
}

std::optional<LanViewerScript::Json> LanViewerScript::WaitMessage(int conn, int timeoutMs,
                                                                  const std::function<void()>& pump) {
  auto e = WaitFor(IsEvent("msg", conn), timeoutMs, pump);
  if (!e) return std::nullopt;
  return (*e)["msg"];
}

bool LanViewerScript::WaitClosed(int conn, int timeoutMs, const std::function<void()>& pump) {
  return WaitFor(IsEvent("closed", conn), timeoutMs, pump).has_value();
}

bool LanViewerScript::WaitOpen(int conn, int timeoutMs, const std::function<void()>& pump) {
  return WaitFor(IsEvent("open", conn), timeoutMs, pump).has_value();
}

std::vector<std::string> LanViewerScript::RawMessages(int conn) const {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("ev", "") == "msg" && e.value("conn", -1) == conn) out.push_back(e.value("raw", ""));
  return out;
}

int LanViewerScript::Count(const Pred& pred) const {
  std::lock_guard lock(mutex);
  int n = 0;
  for (const auto& e : events)
    if (pred(e)) ++n;
  return n;
}

#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

int Spawn(const std::vector<std::string>& argv, int* stdinWrite, int* outRead, bool mergeStderr, bool outIsStderr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  int pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    if (outIsStderr) {
      dup2(out[1], 2);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    } else {
      dup2(out[1], 1);
      if (mergeStderr) dup2(out[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  *stdinWrite = in[1];
  *outRead = out[0];
  return pid;
}

void Reap(int& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

LineReader::~LineReader() { Join(); }

void LineReader::Start(int fd) {
  thread = std::thread([this, fd] {
    FILE* f = fdopen(fd, "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (f && (n = getline(&line, &cap, f)) > 0) {
      std::string s(line, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      std::lock_guard lock(mutex);
      lines.push_back(std::move(s));
      cv.notify_all();
    }
    free(line);
    if (f) fclose(f);
    std::lock_guard lock(mutex);
    eof = true;
    cv.notify_all();
  });
}

void LineReader::Join() {
  if (thread.joinable()) thread.join();
}

std::optional<std::string> LineReader::WaitFor(const std::function<bool(const std::string&)>& pred, int timeoutMs) {
  std::unique_lock lock(mutex);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (cursor < lines.size()) {
      const std::string& l = lines[cursor++];
      if (pred(l)) return l;
    }
    if (eof || cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      while (cursor < lines.size()) {
        const std::string& l = lines[cursor++];
        if (pred(l)) return l;
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> LineReader::Lines() const {
  std::lock_guard lock(mutex);
  return lines;
}

std::string ServerProcess::Binary() {
  return EnvOr("RAVO_BINARY_DIR", ".") + "/server/ravo-server";
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::Admin(const std::string& args, const std::string& input, int* status) const {
  std::string cmd = "printf '%s\\n' '" + input + "' | " + Binary() + " --config " + dir + "/server.conf admin " + args +
                    " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? pclose(p) : -1;
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool ServerProcess::Start(const std::string& certFile, const std::string& keyFile, const std::string& extra,
                          const std::vector<std::string>& prefix, const std::string& listen) {
  char tmpl[] = "/tmp/ravo-server-run-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir = tmpl;
  {
    std::ofstream conf(dir + "/server.conf");
    conf << "listen = " << listen << "\nport = 0\ncert = " << certFile << "\nkey = " << keyFile
         << "\ndatabase = ravo.db\nconsole_dir = console\n"
         << extra;
  }
  std::filesystem::create_directories(dir + "/console");
  int status = 0;
  Admin("create-technician sara --display-name 'سارا'", kSaraPassword, &status);
  if (status != 0) return false;
  Admin("create-technician reza", "reza-password-2", &status);
  if (status != 0) return false;
  std::vector<std::string> argv = prefix;
  argv.push_back(Binary());
  argv.push_back("--config");
  argv.push_back(dir + "/server.conf");
  int in = -1, out = -1;
  pid = Spawn(argv, &in, &out, false, true);
  if (pid < 0) return false;
  close(in);
  log.Start(out);
  auto line = log.WaitFor([](const std::string& l) { return l.find("listening on ") != std::string::npos; }, 10000);
  if (!line) return false;
  port = std::atoi(line->substr(line->rfind(':') + 1).c_str());
  return port > 0;
}

void ServerProcess::Stop() {
  Reap(pid, SIGTERM);
  log.Join();
  if (!dir.empty()) {
    std::filesystem::remove_all(dir);
    dir.clear();
  }
}

NodeScript::~NodeScript() { Stop(); }

bool NodeScript::Start(const std::string& script, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back("node");
  argv.push_back(TestSourceDir() + "/tests/node/" + script);
  int out = -1;
  pid = Spawn(argv, &toChild, &out, false, false);
  if (pid < 0) return false;
  this->out.Start(out);
  return true;
}

void NodeScript::Command(const Json& command) {
  std::string line = command.dump() + "\n";
  if (toChild >= 0) (void)!write(toChild, line.data(), line.size());
}

std::optional<NodeScript::Json> NodeScript::WaitFor(const std::function<bool(const Json&)>& pred, int timeoutMs) {
  auto line = out.WaitFor(
      [&](const std::string& l) {
        Json j = Json::parse(l, nullptr, false);
        return j.is_object() && pred(j);
      },
      timeoutMs);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

std::optional<NodeScript::Json> NodeScript::WaitMsg(const std::string& type, int timeoutMs) {
  auto ev = WaitFor([&](const Json& j) { return j.value("ev", "") == "msg" && j["msg"].value("type", "") == type; },
                    timeoutMs);
  if (!ev) return std::nullopt;
  return (*ev)["msg"];
}

std::vector<NodeScript::Json> NodeScript::Events() const {
  std::vector<Json> all;
  for (const auto& l : out.Lines()) {
    Json j = Json::parse(l, nullptr, false);
    if (j.is_object()) all.push_back(std::move(j));
  }
  return all;
}

void NodeScript::Stop() {
  if (toChild >= 0) {
    Command({{"cmd", "quit"}});
    close(toChild);
    toChild = -1;
  }
  if (pid > 0) {
    for (int i = 0; i < 40 && pid > 0; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Reap(pid, SIGTERM);
  }
  out.Join();
}

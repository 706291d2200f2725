#include "support_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string SourceDir() {
  const char* s = getenv("RAVO_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

std::optional<TestCerts> MakeTestCerts() {
  char tmpl[] = "/tmp/ravo-flow-ca-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  TestCerts c;
  c.dir = tmpl;
  const std::string d = c.dir;
  c.caFile = d + "/ca.pem";
  c.otherCaFile = d + "/other-ca.pem";
  c.serverCertFile = d + "/server.pem";
  c.serverKeyFile = d + "/server.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string caExt = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  {
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:10.77.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  bool ok = Run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + c.caFile +
                " -days 2 -subj '/CN=Flow Test CA' " + caExt) &&
            Run("openssl req -x509 " + ec + " -keyout " + d + "/other-ca.key -out " + c.otherCaFile +
                " -days 2 -subj '/CN=Other Test CA' " + caExt) &&
            Run("openssl req " + ec + " -keyout " + c.serverKeyFile + " -out " + d + "/server.csr -subj /CN=localhost") &&
            Run("openssl x509 -req -in " + d + "/server.csr -CA " + c.caFile + " -CAkey " + d +
                "/ca.key -CAcreateserial -out " + c.serverCertFile + " -days 2 -extfile " + d + "/ext.cnf");
  if (!ok) return std::nullopt;
  c.caPem = ReadFile(c.caFile);
  c.otherCaPem = ReadFile(c.otherCaFile);
  return c;
}

void RemoveTestCerts(const TestCerts& certs) {
  if (certs.dir.rfind("/tmp/ravo-flow-ca-", 0) == 0) std::filesystem::remove_all(certs.dir);
}

SupportServer::~SupportServer() { Stop(); }

bool SupportServer::Start(const TestCerts& certs, const std::string& bindAddress,
                          const std::vector<std::string>& prefix) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = prefix;
  for (const std::string& a : {std::string("/usr/bin/node"), SourceDir() + "/tests/node/server_support.js",
                               std::string("--cert"), certs.serverCertFile, std::string("--key"),
                               certs.serverKeyFile, std::string("--bind"), bindAddress})
    args.push_back(a);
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
  auto ev = WaitFor(IsEvent("listening"), 20000);
  if (!ev) return false;
  port = (*ev)["port"].get<int>();
  return port > 0;
}

void SupportServer::ReadLoop(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto j = Json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex);
      events.push_back(std::move(j));
      cv.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex);
  eof = true;
  cv.notify_all();
}

void SupportServer::Command(const Json& command) {
  if (toChild < 0) return;
  std::string line = command.dump() + "\n";
  ssize_t unused = write(toChild, line.data(), line.size());
  (void)unused;
}

void SupportServer::Stop() {
  if (pid > 0) {
    Command({{"cmd", "quit"}});
    if (toChild >= 0) close(toChild);
    toChild = -1;
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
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

std::optional<SupportServer::Json> SupportServer::WaitFor(const Pred& pred, int timeoutMs,
                                                          const std::function<void()>& pump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mutex);
  for (;;) {
    for (size_t i = cursor; i < events.size(); ++i) {
      if (pred(events[i])) {
        cursor = i + 1;
        return events[i];
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (pump) {
      lock.unlock();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
    } else {
      if (eof) return std::nullopt;
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

std::optional<SupportServer::Json> SupportServer::WaitAgent(const std::string& type, int timeoutMs,
                                                            const std::function<void()>& pump) {
  return WaitFor(IsAgent(type), timeoutMs, pump);
}

int SupportServer::Count(const Pred& pred) const {
  std::lock_guard lock(mutex);
  int n = 0;
  for (const auto& e : events)
    if (pred(e)) ++n;
  return n;
}

std::vector<SupportServer::Json> SupportServer::Events() const {
  std::lock_guard lock(mutex);
  return events;
}

SupportServer::Pred SupportServer::IsEvent(const std::string& ev) {
  return [ev](const Json& j) { return j.value("ev", "") == ev; };
}

SupportServer::Pred SupportServer::IsAgent(const std::string& type) {
  return [type](const Json& j) {
    return j.value("ev", "") == "agent" && j.contains("msg") && j["msg"].is_object() &&
           j["msg"].value("type", "") == type;
  };
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& pump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

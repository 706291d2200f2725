/*
 * Runs the server and a Node script as child processes for tests. Starting the server makes a
 * temporary folder, writes its configuration, adds two accounts through the admin command, and
 * only then launches the server and reads its port from the log. The folder lasts until Stop,
 * which the destructor also calls. The script is driven by JSON lines: commands go to its input,
 * and waits parse its output line by line.
 */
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

std::string ServerProcess::Binary() {
  return EnvOr("RAVO_BINARY_DIR", ".") + "/server/ravo-server";
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::Admin(const std::string& args, const std::string& input, int* status) const {
  // The shell splits args, so callers quote values with spaces themselves. The input goes through
  // %s, so percent signs and backslashes in it stay literal.
  std::string cmd = "printf '%s\\n' '" + input + "' | " + Binary() + " --config " + dir + "/server.conf admin " + args +
                    " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? pclose(p) : -1;
  // The pipeline's status is that of its last command, the server binary. A failed popen or a
  // death by signal gives -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool ServerProcess::Start(const std::string& certFile, const std::string& keyFile, const std::string& extra,
                          const std::vector<std::string>& prefix, const std::string& listen) {
  char tmpl[] = "/tmp/ravo-server-run-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  // Set before the later steps, so Stop removes the folder even when one of them fails.
  dir = tmpl;
  {
    // The inner scope closes the file, so its contents are on disk before Admin runs the server
    // binary on it.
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
  if (!process.Start(argv, {}, ChildProcess::Read::Stderr)) return false;
  process.CloseInput();
  auto line = process.NextMatching([](const std::string& l) { return l.find("listening on ") != std::string::npos; },
                                   std::chrono::seconds(10));
  if (!line) return false;
  port = std::atoi(line->substr(line->rfind(':') + 1).c_str());
  return port > 0;
}

void ServerProcess::Stop() {
  if (process.pid() > 0) kill(process.pid(), SIGTERM);
  process.Stop();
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
  return process.Start(argv);
}

void NodeScript::Command(const Json& command) { process.WriteLine(command.dump()); }

std::optional<NodeScript::Json> NodeScript::WaitFor(const std::function<bool(const Json&)>& pred, int timeoutMs) {
  auto line = process.NextMatching(
      [&](const std::string& l) {
        // Parsing without exceptions turns a line that is not JSON into a non-object, which is
        // passed over.
        Json j = Json::parse(l, nullptr, false);
        return j.is_object() && pred(j);
      },
      std::chrono::milliseconds(timeoutMs));
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

std::optional<NodeScript::Json> NodeScript::WaitMsg(const std::string& type, int timeoutMs) {
  // The "ev" test comes first, so "msg" is looked up only in message events.
  auto ev = WaitFor([&](const Json& j) { return j.value("ev", "") == "msg" && j["msg"].value("type", "") == type; },
                    timeoutMs);
  if (!ev) return std::nullopt;
  return (*ev)["msg"];
}

std::vector<NodeScript::Json> NodeScript::Events() const {
  std::vector<Json> all;
  for (const auto& l : process.Lines()) {
    Json j = Json::parse(l, nullptr, false);
    if (j.is_object()) all.push_back(std::move(j));
  }
  return all;
}

void NodeScript::Stop() {
  // Asks the script to quit by itself before the process is stopped.
  if (process.pid() > 0) Command({{"cmd", "quit"}});
  process.Stop(std::chrono::seconds(2));
}

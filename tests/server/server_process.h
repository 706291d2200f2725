#pragma once
// Test helpers: the built ravo-server as a child process with its own
// folder, and a stdio-driven Node script (the technician).
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/shell.h"

class ServerProcess {
 public:
  ~ServerProcess();
  // Writes the configuration (the lines in `extra` appended), creates the
  // technicians "sara" (password kSaraPassword) and "reza", and starts the
  // server after `prefix` (e.g. ip netns exec NAME). False on failure.
  bool Start(const std::string& certFile, const std::string& keyFile, const std::string& extra = "",
             const std::vector<std::string>& prefix = {}, const std::string& listen = "127.0.0.1");
  void Stop();
  int Port() const { return port; }
  int Pid() const { return process.pid(); }
  std::string Dir() const { return dir; }
  // Runs "ravo-server --config ... admin ARGS" with `input` on stdin; its output.
  std::string Admin(const std::string& args, const std::string& input = "", int* status = nullptr) const;
  // Its standard error (the log), line by line.
  const ChildProcess& Log() const { return process; }
  static std::string Binary();

  static constexpr const char* kSaraPassword = "sara-password-1";

 private:
  std::string dir;
  int port = 0;
  ChildProcess process;
};

class NodeScript {
 public:
  using Json = nlohmann::json;
  ~NodeScript();
  bool Start(const std::string& script, const std::vector<std::string>& prefix = {});
  void Command(const Json& command);
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& pred, int timeoutMs);
  // Waits for a server message of this "type".
  std::optional<Json> WaitMsg(const std::string& type, int timeoutMs);
  std::vector<Json> Events() const;
  void Stop();

 private:
  ChildProcess process;
};

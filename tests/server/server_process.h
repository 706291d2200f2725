#pragma once
// Test helpers: the built ravo-server as a child process with its own
// folder, and a stdio-driven Node script (the technician).
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

// Reads lines from a child's pipe in the background.
class LineReader {
 public:
  ~LineReader();
  void Start(int fd);
  // The first line at or after the cursor matching `pred`; the cursor moves past it.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& pred, int timeoutMs);
  std::vector<std::string> Lines() const;
  void Join();

 private:
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  size_t cursor = 0;
  bool eof = false;
};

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
  int Pid() const { return pid; }
  std::string Dir() const { return dir; }
  // Runs "ravo-server --config ... admin ARGS" with `input` on stdin; its output.
  std::string Admin(const std::string& args, const std::string& input = "", int* status = nullptr) const;
  LineReader& Log() { return log; }
  static std::string Binary();

  static constexpr const char* kSaraPassword = "sara-password-1";

 private:
  std::string dir;
  int pid = -1;
  int port = 0;
  LineReader log;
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
  int pid = -1;
  int toChild = -1;
  LineReader out;
};

#pragma once
// Test helper: runs tests/node/server_support.js (the scriptable support
// server with its technician peer) and talks to it over its stdio.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_certs.h"
#include "support/wait.h"

class SupportServer {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  SupportServer() = default;
  ~SupportServer();
  SupportServer(const SupportServer&) = delete;
  SupportServer& operator=(const SupportServer&) = delete;

  // Spawns the server (after `prefix`, e.g. {"ip", "netns", "exec", "X"})
  // and waits for its port. False on failure.
  bool Start(const TestCerts& certs, const std::string& bindAddress = "127.0.0.1",
             const std::vector<std::string>& prefix = {});
  int Port() const { return port; }
  void Stop();

  void Command(const Json& command);
  // The first event at or after the cursor that matches; the cursor moves
  // past it. `pump` runs between polls (e.g. the Qt event loop).
  std::optional<Json> WaitFor(const Pred& pred, int timeoutMs, const std::function<void()>& pump = {});
  // Waits for an agent message of this "type".
  std::optional<Json> WaitAgent(const std::string& type, int timeoutMs, const std::function<void()>& pump = {});
  int Count(const Pred& pred) const;
  std::vector<Json> Events() const;

  static Pred IsEvent(const std::string& ev);
  static Pred IsAgent(const std::string& type);

 private:
  void OnLine(const std::string& line);

  ChildProcess child;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> events;
  size_t cursor = 0;
  bool eof = false;
};

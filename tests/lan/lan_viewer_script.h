#pragma once
// Test helper: runs tests/node/lan_viewer.js (WebSocket viewers and an
// answering node-datachannel peer) and reads its events from stdout.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

class LanViewerScript {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  LanViewerScript() = default;
  ~LanViewerScript() { Stop(); }
  LanViewerScript(const LanViewerScript&) = delete;
  LanViewerScript& operator=(const LanViewerScript&) = delete;

  // Spawns node (after `prefix`, e.g. {"ip", "netns", "exec", "X"}) and
  // waits for it to be ready.
  bool Start(const std::vector<std::string>& prefix = {});
  void Stop();
  int Pid() const { return child.pid(); }

  void Command(const Json& command);
  // Shorthands for the commands of one connection.
  void Open(int conn, const std::string& url, const Json& peer = nullptr);
  void Send(int conn, const Json& message) { Command({{"cmd", "send"}, {"conn", conn}, {"msg", message}}); }

  // The first matching event not yet returned by a wait; it is returned
  // once. `pump` runs between polls (the Qt event loop of the agent).
  std::optional<Json> WaitFor(const Pred& pred, int timeoutMs, const std::function<void()>& pump = {});
  // The next message of the agent on `conn` / the close of `conn`.
  std::optional<Json> WaitMessage(int conn, int timeoutMs, const std::function<void()>& pump = {});
  bool WaitClosed(int conn, int timeoutMs, const std::function<void()>& pump = {});
  bool WaitOpen(int conn, int timeoutMs, const std::function<void()>& pump = {});
  // Every message the agent sent on `conn` so far (raw texts), in order.
  std::vector<std::string> RawMessages(int conn) const;
  int Count(const Pred& pred) const;

  static Pred IsEvent(const std::string& ev, int conn = -1);

 private:
  void OnLine(const std::string& line);

  ChildProcess child;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> events;
  std::vector<bool> taken;
};

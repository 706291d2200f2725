/*
 * Drives a node child process by writing one JSON command per line to it and keeping the JSON
 * lines it prints as an event log. Each event has a flag in a parallel vector, set when a wait
 * returns it, so one wait consumes an event while the log itself keeps growing. The mutex guards
 * both vectors, and every new event wakes the waiters. Start must succeed before commands have a
 * reader.
 */
#include "lan/lan_viewer_script.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/shell.h"
#include "support/wait.h"

bool LanViewerScript::Start(const std::vector<std::string>& prefix) {
  std::vector<std::string> args = prefix;
  args.push_back("/usr/bin/node");
  args.push_back(TestSourceDir() + "/tests/node/lan_viewer.js");
  if (!child.Start(args, [this](std::string line) { OnLine(line); })) return false;
  return WaitFor(IsEvent("ready"), 20000).has_value();
}

void LanViewerScript::OnLine(const std::string& line) {
  // With exceptions off, a line that is not JSON comes back discarded and is skipped.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) return;
  std::lock_guard lock(mutex);
  events.push_back(std::move(j));
  taken.push_back(false);
  cv.notify_all();
}

void LanViewerScript::Stop() {
  // kill() with pid 0 would signal the test's own process group. A frozen child must be resumed
  // first, or it could not read the quit command.
  if (child.pid() > 0) {
    kill(child.pid(), SIGCONT);  // a test may have frozen it
    Command({{"cmd", "quit"}});
  }
  child.Stop(std::chrono::seconds(3));
}

void LanViewerScript::Command(const Json& command) { child.WriteLine(command.dump()); }

void LanViewerScript::Open(int conn, const std::string& url, const Json& peer) {
  Json c = {{"cmd", "open"}, {"conn", conn}, {"url", url}};
  if (!peer.is_null()) c["peer"] = peer;
  Command(c);
}

std::optional<LanViewerScript::Json> LanViewerScript::WaitFor(const Pred& pred, int timeoutMs,
                                                              const std::function<void()>& pump) {
  std::unique_lock lock(mutex);
  const std::function<std::optional<Json>()> find = [&]() -> std::optional<Json> {
    // Events passed over stay untaken: waiting for "closed" leaves an earlier "msg" for a later
    // wait.
    for (size_t i = 0; i < events.size(); ++i)
      if (!taken[i] && pred(events[i])) {
        taken[i] = true;
        return events[i];
      }
    return std::nullopt;
  };
  // Lines all reach OnLine before the child counts as ended.
  return WaitLocked(lock, cv, find, std::chrono::milliseconds(timeoutMs), pump, [&] { return child.Ended(); });
}

LanViewerScript::Pred LanViewerScript::IsEvent(const std::string& ev, int conn) {
  return [ev, conn](const Json& j) {
    // A missing "conn" reads as -1, so it matches no specific connection, not even 0.
    return j.value("ev", "") == ev && (conn < 0 || j.value("conn", -1) == conn);
  };
}

std::optional<LanViewerScript::Json> LanViewerScript::WaitMessage(int conn, int timeoutMs,
                                                                  const std::function<void()>& pump) {
  auto e = WaitFor(IsEvent("msg", conn), timeoutMs, pump);
  if (!e) return std::nullopt;
  // An event without "msg" gives a JSON null, distinct from nullopt on timeout.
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
  // Ignores the taken flags, so messages already returned by a wait are included.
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

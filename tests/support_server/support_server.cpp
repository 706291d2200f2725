#include "support_server.h"

#include <chrono>

#include "support/shell.h"

SupportServer::~SupportServer() { Stop(); }

bool SupportServer::Start(const TestCerts& certs, const std::string& bindAddress,
                          const std::vector<std::string>& prefix) {
  std::vector<std::string> args = prefix;
  for (const std::string& a : {std::string("/usr/bin/node"), TestSourceDir() + "/tests/node/server_support.js",
                               std::string("--cert"), certs.serverCertFile, std::string("--key"),
                               certs.serverKeyFile, std::string("--bind"), bindAddress})
    args.push_back(a);
  if (!child.Start(args, [this](std::string line) { OnLine(line); })) return false;
  auto ev = WaitFor(IsEvent("listening"), 20000);
  if (!ev) return false;
  port = (*ev)["port"].get<int>();
  return port > 0;
}

void SupportServer::OnLine(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) return;
  std::lock_guard lock(mutex);
  events.push_back(std::move(j));
  cv.notify_all();
}

void SupportServer::Command(const Json& command) { child.WriteLine(command.dump()); }

void SupportServer::Stop() {
  if (child.pid() > 0) Command({{"cmd", "quit"}});
  child.Stop();
  std::lock_guard lock(mutex);
  eof = true;
  cv.notify_all();
}

std::optional<SupportServer::Json> SupportServer::WaitFor(const Pred& pred, int timeoutMs,
                                                          const std::function<void()>& pump) {
  std::unique_lock lock(mutex);
  const std::function<std::optional<Json>()> find = [&]() -> std::optional<Json> {
    for (size_t i = cursor; i < events.size(); ++i) {
      if (pred(events[i])) {
        cursor = i + 1;
        return events[i];
      }
    }
    return std::nullopt;
  };
  return WaitLocked(lock, cv, find, std::chrono::milliseconds(timeoutMs), pump, [&] { return eof || child.Ended(); });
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

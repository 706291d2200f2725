/*
 * Runs a Hub in memory against peers that record what they are sent, so one test can play agents
 * and technicians together. Make builds a fresh store, the hooks and the hub. Registered, LoggedIn
 * and InSession then feed it JSON through Say, and the test reads the replies from each peer's
 * lists. Time stands still until a test changes nowMs, mostly through Advance, which also runs the
 * hub's Tick. Set `spaced` before calling Make, which reads it once; `park` is read at each
 * password check and can change at any time.
 */
#pragma once
// The hub with fake peers and a hand-driven clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "server/hub.h"
#include "server/store.h"

struct FakePeer : Peer {
  explicit FakePeer(std::string address = "10.0.0.1") : address(std::move(address)) {}
  // Parsing throws on malformed JSON, so a broken message from the hub fails the test at the
  // moment it is sent.
  void SendText(std::string text) override {
    queued += text.size();
    texts.push_back(nlohmann::json::parse(text));
  }
  void SendBinary(std::shared_ptr<const std::string> frame) override {
    queued += frame->size();
    binaries.push_back(*frame);
  }
  // Only records the call. The hub is not told, so a test that wants a dropped socket calls
  // hub->OnClosed itself.
  void Close(CloseCode code = CloseCode::kNormal, std::string reason = {}) override {
    closed = true;
    closeCode = code;
    closeReason = std::move(reason);
  }
  // What was sent and has not yet gone out: everything since the last Drain.
  size_t QueuedBytes() const override { return queued; }
  void Drain() { queued = 0; }
  std::string Address() const override { return address; }

  // Messages of this type, in order.
  std::vector<nlohmann::json> Of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : texts)
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  // With no such message this is an empty object, so value("reason", "") gives "" and a plain
  // ["reason"] gives null instead of failing.
  nlohmann::json Last(const std::string& type) const {
    auto all = Of(type);
    return all.empty() ? nlohmann::json::object() : all.back();
  }

  std::string address;
  std::vector<nlohmann::json> texts;
  std::vector<std::string> binaries;
  bool closed = false;
  CloseCode closeCode = CloseCode::kNormal;
  std::string closeReason;
  size_t queued = 0;
};

// The members are public because the lambdas in hub_test.cpp's case tables reach them through a
// HubTest&, which protected members would not allow.
class HubTest : public testing::Test {
 public:
  void SetUp() override { Make(ServerConfig{}); }

  void Make(ServerConfig c) {
    std::string error;
    // The old hub goes first, since it was built on the store that the next line replaces.
    hub.reset();
    store = Store::Open(":memory:", error);
    ASSERT_TRUE(store) << error;
    config = c;
    HubHooks hooks;
    hooks.nowMs = [this] { return nowMs; };
    // Wall time follows the same hand-driven clock: Advance(9000) from the start gives 1767000009.
    // The 1000000 here must equal nowMs's initial value.
    hooks.nowUnix = [this] { return unixNow + (nowMs - 1000000) / 1000; };
    // Real hashing is tested on its own; here "plain$" + password.
    hooks.verifyPassword = [](const std::string& p, const std::string& s) { return s == "plain$" + p; };
    // Password checks run at once, or wait in `parked` while `park` is set.
    hooks.runBlocking = [this](const std::string&, std::function<void()> work) {
      if (park)
        parked.push_back(std::move(work));
      else
        work();
    };
    // With `spaced`, queue pushes are spaced out; their delayed runs wait in `later`.
    if (spaced)
      hooks.runAfter = [this](int64_t delayMs, std::function<void()> job) { later.emplace_back(delayMs, std::move(job)); };
    hub = std::make_unique<Hub>(config, *store, hooks);
    std::string err;
    store->AddTechnician("sara", "سارا", "plain$right", 1, err);
    store->AddTechnician("reza", "رضا", "plain$other", 1, err);
  }

  // Shares ownership of the peer, so its record stays readable after the hub has let go of it.
  struct Conn {
    std::shared_ptr<FakePeer> peer;
    Hub::Id id;
  };

  Conn NewAgent(const std::string& address = "10.0.0.1") {
    auto p = std::make_shared<FakePeer>(address);
    return {p, hub->AddAgent(p)};
  }
  Conn NewTech(const std::string& address = "10.0.9.1") {
    auto p = std::make_shared<FakePeer>(address);
    return {p, hub->AddTechnician(p)};
  }
  void Say(const Conn& c, const nlohmann::json& m) { hub->OnText(c.id, m.dump()); }

  // An agent that has its code (and, with `problem`, a request in the queue).
  Conn Registered(const std::string& machine = "PC1", const std::string& problem = "",
                  const std::string& address = "10.0.0.1", const std::string& clinic = "C102") {
    Conn a = NewAgent(address);
    Say(a, {{"type", "hello"},
            {"clinicId", clinic},
            {"clinicName", "درمانگاه"},
            {"machineName", machine},
            {"windowsUser", "reception"},
            {"agentVersion", "0.2.0"},
            {"mouse", true},
            {"keyboard", true},
            {"admin", false}});
    if (!problem.empty())
      Say(a, {{"type", "request"}, {"problem", problem}, {"mouse", true}, {"keyboard", true}, {"admin", false}});
    return a;
  }
  // Any name but sara gets reza's password.
  Conn LoggedIn(const std::string& name = "sara", const std::string& address = "10.0.9.1") {
    Conn t = NewTech(address);
    Say(t, {{"type", "login"}, {"name", name}, {"password", name == "sara" ? "right" : "other"}});
    return t;
  }
  // Agent and technician in a running session.
  std::pair<Conn, Conn> InSession() {
    Conn a = Registered("PC1", "چاپگر");
    Conn t = LoggedIn();
    int64_t no = t.peer->Last("queue")["requests"][0]["requestNo"];
    Say(t, {{"type", "connect"}, {"requestNo", no}});
    Say(a, {{"type", "consent"}, {"accepted", true}, {"mouse", true}, {"keyboard", false}, {"admin", false}});
    return {a, t};
  }
  // One jump and one Tick, however long the jump. Changing nowMs alone moves the clock without
  // running timers.
  void Advance(int64_t ms) {
    nowMs += ms;
    hub->Tick();
  }

  bool spaced = false;
  std::vector<std::pair<int64_t, std::function<void()>>> later;
  bool park = false;
  std::vector<std::function<void()>> parked;
  int64_t nowMs = 1000000;
  int64_t unixNow = 1767000000;
  ServerConfig config;
  std::unique_ptr<Store> store;
  std::unique_ptr<Hub> hub;
};

// The LAN listener on loopback with our own WebSocket client as the viewer,
// and the password and hello rules on their own.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <set>

#include "lan/listener/lan_address.h"
#include "lan/listener/lan_gate.h"
#include "lan/listener/lan_guard.h"
#include "lan/listener/lan_log.h"
#include "lan/listener/lan_password.h"
#include "lan/listener/lan_server.h"
#include "rtc/ws_test_util.h"

using nlohmann::json;

namespace {

// A steady clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000'000);
  std::function<uint64_t()> Fn() const {
    return [n = now] { return n->load(); };
  }
  void Advance(uint64_t ms) { *now += ms; }
};

TEST(NormalizePeerAddress, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20:51234", "192.168.1.20"},
      {"[fe80::1]:51234", "fe80::1"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"[::ffff:192.168.1.20]:51234", "192.168.1.20"},
      {"[::FFFF:10.0.0.7]:1", "10.0.0.7"},
      {"fe80::2", "fe80::2"},
      {"[::1]:80", "::1"},
      {"[fe80::3", "fe80::3"},
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
      {"::ffff:", "::ffff:"},
      // Not IPv4 behind the prefix: an IPv6 address of its own.
      {"[::ffff:abcd]:9", "::ffff:abcd"},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizePeerAddress(c.in), c.out) << "input: " << c.in;
}

TEST(GenerateLanPassword, SixDigitsEvenlySpread) {
  std::set<std::string> seen;
  int leadingZero = 0;
  int digitCount[10] = {};
  constexpr int kDraws = 3000;
  for (int i = 0; i < kDraws; ++i) {
    std::string p = GenerateLanPassword();
    ASSERT_EQ(p.size(), 6u) << p;
    for (char c : p) {
      ASSERT_TRUE(c >= '0' && c <= '9') << p;
      ++digitCount[c - '0'];
    }
    if (p[0] == '0') ++leadingZero;
    seen.insert(p);
  }
  // A leading zero is as likely as any other digit (about 300 of 3000).
  EXPECT_GT(leadingZero, 180);
  EXPECT_LT(leadingZero, 420);
  for (int d = 0; d < 10; ++d) EXPECT_NEAR(digitCount[d], kDraws * 6 / 10, 300) << "digit " << d;
  EXPECT_GT(seen.size(), static_cast<size_t>(kDraws - 30));
}

// --- the hello rules ---

json Hello(const std::string& password, const std::string& machine = "PC-12", const std::string& tech = "") {
  return {{"type", "lan-hello"}, {"machine", machine}, {"user", "u"}, {"technician", tech},
          {"agentVersion", "0.2.0"}, {"password", password}};
}

struct ScriptedPasswords {
  int next = 0;
  LanGate::Generator Generator() {
    return [this] {
      char text[8];
      std::snprintf(text, sizeof text, "%06d", 111111 * (++next % 9));
      return std::string(text);
    };
  }
};

TEST(LanGate, PasswordAdmitsOnceAndRotates) {
  ScriptedPasswords scripted;
  LanGate gate(scripted.Generator());
  gate.Renew();
  std::string first = gate.Password();

  auto r = gate.OnHello(1, "192.168.1.20", Hello(first), false);
  EXPECT_EQ(r.verdict, LanGate::Verdict::Admitted);
  EXPECT_TRUE(r.passwordChanged);
  EXPECT_NE(gate.Password(), first);
  EXPECT_EQ(gate.Requester(), 1u);
  EXPECT_EQ(r.peerName, "PC-12 (192.168.1.20)");
  gate.Release();

  // The used password is no longer good, and counts as a wrong attempt.
  r = gate.OnHello(2, "192.168.1.21", Hello(first), false);
  EXPECT_EQ(r.verdict, LanGate::Verdict::BadPassword);
  EXPECT_FALSE(r.passwordChanged);
  EXPECT_EQ(gate.WrongCount(), 1);
  EXPECT_EQ(gate.Requester(), 0u);
}

TEST(LanGate, FifthWrongAttemptRotates) {
  ScriptedPasswords scripted;
  FakeClock clock;
  LanGate gate(scripted.Generator(), clock.Fn());
  gate.Renew();
  std::string old = gate.Password();
  std::string wrong = old == "000000" ? "999999" : "000000";
  for (int i = 1; i <= 4; ++i) {
    clock.Advance(LanGuard::kMaxWaitMs);
    auto r = gate.OnHello(static_cast<LanClientId>(i), "a", Hello(wrong), false);
    EXPECT_EQ(r.verdict, LanGate::Verdict::BadPassword);
    EXPECT_FALSE(r.passwordChanged);
    EXPECT_EQ(gate.Password(), old);
  }
  clock.Advance(LanGuard::kMaxWaitMs);
  auto fifth = gate.OnHello(5, "a", Hello(wrong), false);
  EXPECT_EQ(fifth.verdict, LanGate::Verdict::BadPassword);
  EXPECT_TRUE(fifth.passwordChanged);
  EXPECT_NE(gate.Password(), old);
  EXPECT_EQ(gate.WrongCount(), 0);
  // The old one is dead and starts the new count.
  clock.Advance(LanGuard::kMaxWaitMs);
  auto sixth = gate.OnHello(6, "a", Hello(old), false);
  EXPECT_EQ(sixth.verdict, LanGate::Verdict::BadPassword);
  EXPECT_EQ(gate.WrongCount(), 1);
}

TEST(LanGate, EmptyPasswordAsksAndNeverCounts) {
  ScriptedPasswords scripted;
  LanGate gate(scripted.Generator());
  gate.Renew();
  json noPassword = {{"type", "lan-hello"}, {"machine", ""}};
  for (const json& hello : {Hello(""), noPassword, json{{"type", "lan-hello"}, {"password", 123456}}}) {
    auto r = gate.OnHello(7, "10.0.0.5", hello, false);
    EXPECT_EQ(r.verdict, LanGate::Verdict::AskUser) << hello.dump();
    EXPECT_EQ(r.peerName, hello.value("machine", "") == "PC-12" ? "PC-12 (10.0.0.5)" : "10.0.0.5");
    EXPECT_EQ(gate.WrongCount(), 0);
    EXPECT_EQ(gate.Release(), 7u);
  }
}

// Requests withdrawn as soon as they are shown: the user is asked a few
// times, then the rest are "busy" until prompts are earned again.
TEST(LanGate, PromptsAreBoundedForEveryone) {
  FakeClock clock;
  LanGate gate(nullptr, clock.Fn());
  gate.Renew();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(gate.OnHello(i, "10.0.0." + std::to_string(i), Hello(""), false).verdict, LanGate::Verdict::AskUser);
    gate.Release();
  }
  auto r = gate.OnHello(4, "10.0.0.4", Hello(""), false);
  EXPECT_EQ(r.verdict, LanGate::Verdict::Busy);
  EXPECT_EQ(r.refusal, LanGate::Refusal::Prompts);
  EXPECT_EQ(gate.Requester(), 0u);
  clock.Advance(LanGuard::kPromptRefillMs);
  EXPECT_EQ(gate.OnHello(5, "10.0.0.4", Hello(""), false).verdict, LanGate::Verdict::AskUser);
}

TEST(LanGate, NoPasswordMeansEveryPasswordIsWrong) {
  LanGate gate;
  gate.Clear();
  EXPECT_EQ(gate.OnHello(1, "a", Hello(""), false).verdict, LanGate::Verdict::AskUser);
  gate.Release();
  EXPECT_EQ(gate.OnHello(2, "a", Hello("000000"), false).verdict, LanGate::Verdict::BadPassword);
}

TEST(LanGate, BusyWhileOccupied) {
  ScriptedPasswords scripted;
  LanGate gate(scripted.Generator());
  gate.Renew();
  std::string pw = gate.Password();
  // The agent is busy: even the right password leaves it untouched.
  auto r = gate.OnHello(1, "a", Hello(pw), true);
  EXPECT_EQ(r.verdict, LanGate::Verdict::Busy);
  EXPECT_EQ(gate.Password(), pw);
  EXPECT_EQ(gate.Requester(), 0u);
  // A requester is being served: a second hello, from it or anyone, is busy.
  EXPECT_EQ(gate.OnHello(2, "a", Hello(""), false).verdict, LanGate::Verdict::AskUser);
  EXPECT_EQ(gate.OnHello(2, "a", Hello(""), false).verdict, LanGate::Verdict::Busy);
  EXPECT_EQ(gate.OnHello(3, "a", Hello("999999"), false).verdict, LanGate::Verdict::Busy);
  EXPECT_EQ(gate.WrongCount(), 0);
  EXPECT_TRUE(gate.IsRequester(2));
  EXPECT_FALSE(gate.IsRequester(3));
  EXPECT_FALSE(gate.IsRequester(0));
}


// The shared limits, minute by minute on a hand-moved clock.
TEST(LanGuard, ChecksWaitsBurstsAndQuiet) {
  FakeClock clock;
  LanGuard g(clock.Fn());
  // Three checks at once, from any addresses; then one a minute.
  EXPECT_TRUE(g.TakeCheck("10.0.0.1"));
  EXPECT_TRUE(g.TakeCheck("10.0.0.2"));
  EXPECT_TRUE(g.TakeCheck("10.0.0.3"));
  EXPECT_FALSE(g.TakeCheck("10.0.0.4"));
  clock.Advance(LanGuard::kCheckRefillMs - 1);
  EXPECT_FALSE(g.TakeCheck("10.0.0.4"));
  clock.Advance(1);
  EXPECT_TRUE(g.TakeCheck("10.0.0.4"));
  EXPECT_FALSE(g.TakeCheck("10.0.0.5"));
  // A long pause earns no more than the three.
  clock.Advance(100 * LanGuard::kCheckRefillMs);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.TakeCheck("10.0.0." + std::to_string(10 + i)));
  EXPECT_FALSE(g.TakeCheck("10.0.0.20"));

  // Each wrong password from an address doubles its wait: 1 s, 2 s, 4 s ...
  LanGuard w(clock.Fn());
  uint64_t expected = LanGuard::kFirstWaitMs;
  for (int n = 1; n <= 14; ++n) {
    clock.Advance(LanGuard::kMaxWaitMs);  // checks to spare
    ASSERT_TRUE(w.TakeCheck("a")) << n;
    w.WrongPassword("a");
    clock.Advance(expected - 1);
    EXPECT_FALSE(w.TakeCheck("a")) << "wrong password " << n;
    EXPECT_TRUE(w.TakeCheck("b"));
    clock.Advance(1);
    EXPECT_TRUE(w.TakeCheck("a")) << "wrong password " << n;
    expected = std::min(expected * 2, LanGuard::kMaxWaitMs);
  }
  // The right one forgets the address's record.
  w.RightPassword("a");
  clock.Advance(LanGuard::kMaxWaitMs);
  w.WrongPassword("a");
  clock.Advance(LanGuard::kFirstWaitMs);
  EXPECT_TRUE(w.TakeCheck("a"));

  // Three wrong within an hour are a burst, reported once, held for an hour
  // after the last wrong one; two an hour never are.
  LanGuard b(clock.Fn());
  EXPECT_FALSE(b.WrongPassword("x"));
  clock.Advance(LanGuard::kAlarmWindowMs);
  EXPECT_FALSE(b.WrongPassword("y"));
  clock.Advance(LanGuard::kAlarmWindowMs / 2);
  EXPECT_FALSE(b.WrongPassword("z"));
  EXPECT_FALSE(b.Alarmed());
  clock.Advance(LanGuard::kAlarmWindowMs / 4);
  EXPECT_TRUE(b.WrongPassword("x"));
  EXPECT_TRUE(b.Alarmed());
  clock.Advance(LanGuard::kAlarmHoldMs - 1);
  EXPECT_FALSE(b.WrongPassword("x"));  // held, not reported again
  clock.Advance(LanGuard::kAlarmHoldMs - 1);
  EXPECT_TRUE(b.Alarmed());
  clock.Advance(1);
  EXPECT_FALSE(b.Alarmed());

  // Prompts over all addresses: three at once, then one each 10 s.
  LanGuard pr(clock.Fn());
  for (int i = 0; i < LanGuard::kPromptBurst; ++i) EXPECT_TRUE(pr.TakePrompt());
  EXPECT_FALSE(pr.TakePrompt());
  clock.Advance(LanGuard::kPromptRefillMs);
  EXPECT_TRUE(pr.TakePrompt());
  EXPECT_FALSE(pr.TakePrompt());

  // Quiet time after a refusal, for that address only.
  LanGuard q(clock.Fn());
  q.StartQuiet("10.0.0.7");
  EXPECT_TRUE(q.Quiet("10.0.0.7"));
  EXPECT_FALSE(q.Quiet("10.0.0.8"));
  clock.Advance(LanGuard::kQuietMs);
  EXPECT_FALSE(q.Quiet("10.0.0.7"));
}

// Many addresses cannot buy more checks, and the records stay bounded.
TEST(LanGuard, ManyAddressesShareTheChecks) {
  FakeClock clock;
  LanGate gate(nullptr, clock.Fn());
  gate.Renew();
  int checked = 0, busy = 0;
  for (int minute = 0; minute < 60; ++minute) {
    for (int i = 0; i < 500; ++i) {
      std::string address = "fd00::" + std::to_string(minute * 500 + i);
      auto r = gate.OnHello(1, address, Hello("12345x"), false);
      checked += r.refusal == LanGate::Refusal::Wrong;
      busy += r.verdict == LanGate::Verdict::Busy;
    }
    clock.Advance(60 * 1000);
  }
  EXPECT_EQ(checked, LanGuard::kCheckBurst + 59);
  EXPECT_EQ(busy, 30000 - checked);
}

// The right password after a burst asks the user, and is spent all the same.
TEST(LanGate, RightPasswordDuringABurstAsks) {
  ScriptedPasswords scripted;
  FakeClock clock;
  LanGate gate(scripted.Generator(), clock.Fn());
  gate.Renew();
  bool reported = false;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(LanGuard::kCheckRefillMs);
    reported |= gate.OnHello(1, "10.0.0." + std::to_string(i), Hello("12345x"), false).burstStarted;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(gate.Alarmed());
  clock.Advance(LanGuard::kCheckRefillMs);
  const std::string right = gate.Password();
  auto r = gate.OnHello(2, "10.0.0.9", Hello(right), false);
  EXPECT_EQ(r.verdict, LanGate::Verdict::AskUser);
  EXPECT_TRUE(r.passwordChanged);
  EXPECT_NE(gate.Password(), right);
  // The user refuses: that address is quiet, even with the new password.
  gate.QuietRequester();
  gate.Release();
  auto again = gate.OnHello(3, "10.0.0.9", Hello(gate.Password()), false);
  EXPECT_EQ(again.verdict, LanGate::Verdict::Busy);
  EXPECT_EQ(again.refusal, LanGate::Refusal::Quiet);
}

TEST(LogThrottle, OneLineAndOneSummaryPerInterval) {
  FakeClock clock;
  std::vector<std::string> lines;
  LogThrottle t("refused LAN requests", clock.Fn(), [&](const std::string& l) { lines.push_back(l); });
  for (int minute = 0; minute < 10; ++minute) {
    for (int i = 0; i < 1000; ++i) t.Line("lan: wrong password from 10.0.0." + std::to_string(i % 9));
    clock.Advance(LogThrottle::kIntervalMs);
    t.Flush();
  }
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "lan: wrong password from 10.0.0.0");
  EXPECT_EQ(lines[1], "lan: 999 more refused LAN requests in the last 60 s, the last: wrong password from 10.0.0.0");
  // A quiet interval writes nothing.
  clock.Advance(LogThrottle::kIntervalMs);
  t.Flush();
  EXPECT_EQ(lines.size(), 20u);
}

TEST(CleanPeerText, Table) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"PC-12", "PC-12"},
      {"  PC-12  ", "PC-12"},
      {"a\r\nb\tc", "abc"},
      // Direction overrides would let a name reorder the address after it.
      {"evil\u202E02.1.861.291", "evil02.1.861.291"},
      {"x\u2066y\u2069\u200Fz", "xyz"},
      {"\xff\xfe" "ok", "ok"},
      {"کامپیوتر", "کامپیوتر"},
      {std::string(70, 'a'), std::string(64, 'a')},
      // A cut inside a two-byte character drops that character.
      {std::string(63, 'a') + "ک", std::string(63, 'a')},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPeerText(c.in, 64), c.out) << "input: " << c.in;
}

TEST(LanMessages, KindsAndMembers) {
  EXPECT_EQ(KindOfLanMessage({{"type", "lan-hello"}}), LanMessageKind::Hello);
  EXPECT_EQ(KindOfLanMessage({{"type", "answer"}}), LanMessageKind::Answer);
  EXPECT_EQ(KindOfLanMessage({{"type", "ice"}}), LanMessageKind::Ice);
  EXPECT_EQ(KindOfLanMessage({{"type", "end"}}), LanMessageKind::End);
  EXPECT_EQ(KindOfLanMessage({{"type", "LAN-HELLO"}}), LanMessageKind::Other);
  EXPECT_EQ(KindOfLanMessage({{"type", 3}}), LanMessageKind::Other);
  EXPECT_EQ(KindOfLanMessage(json::object()), LanMessageKind::Other);
  EXPECT_EQ(LanIceMid({{"type", "ice"}}), "0");
  EXPECT_EQ(LanIceMid({{"sdpMid", "data"}}), "data");
  EXPECT_EQ(LanIceCandidate({{"candidate", 5}}), "");
  EXPECT_EQ(LanAnswerSdp({{"sdp", "v=0"}}), "v=0");
}

// --- the listener ---

// Stands in for the UI thread: tasks queue here and run on the test thread.
class UiQueue {
 public:
  LanServer::Post Poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      changed_.notify_all();
    };
  }
  // Runs tasks until `pred` holds or the time is up.
  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // Wakes now and then: `pred` may watch state outside this queue.
        auto slice = std::min(end, std::chrono::steady_clock::now() + 10ms);
        if (!changed_.wait_until(lock, slice, [&] { return !tasks_.empty(); })) {
          if (std::chrono::steady_clock::now() >= end) return pred();
          continue;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }
  void RunFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, span);
  }
  size_t Pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

struct Event {
  LanClientId client;
  std::string address;
  json message;  // null for a close
};

struct Listener {
  UiQueue ui;
  std::vector<Event> events;
  FakeClock clock;
  std::unique_ptr<LanServer> server;

  explicit Listener(const std::string& bind = "127.0.0.1") {
    server = std::make_unique<LanServer>(
        ui.Poster(),
        [this](LanClientId c, const std::string& a, const json& m) { events.push_back({c, a, m}); },
        [this](LanClientId c) { events.push_back({c, "", nullptr}); }, clock.Fn());
    started = server->Start(0, bind);
  }
  bool started = false;
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "ws://" + host + ":" + std::to_string(server->Port()) + "/lan";
  }
  size_t Closes(LanClientId c) const {
    return std::count_if(events.begin(), events.end(),
                         [&](const Event& e) { return e.client == c && e.message.is_null(); });
  }
  std::vector<json> MessagesOf(LanClientId c) const {
    std::vector<json> out;
    for (auto& e : events)
      if (e.client == c && !e.message.is_null()) out.push_back(e.message);
    return out;
  }
};

struct Viewer {
  std::shared_ptr<rtc::WebSocket> ws;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  explicit Viewer(const std::string& url, size_t maxMessage = 256 * 1024) {
    rtc::WebSocketConfiguration c;
    c.maxMessageSize = maxMessage;
    ws = std::make_shared<rtc::WebSocket>(c);
    rec->Attach(*ws);
    ws->open(url);
  }
  bool Open() { return rec->WaitOpen(); }
  std::vector<std::string> Texts() {
    std::lock_guard lock(rec->mutex);
    std::vector<std::string> out;
    for (auto& m : rec->messages) out.push_back(Text(m));
    return out;
  }
};

TEST(LanServer, DeliversInOrderWithIdsAndAddress) {
  Listener l;
  ASSERT_TRUE(l.started);
  Viewer v(l.Url());
  ASSERT_TRUE(v.Open());
  for (int i = 0; i < 50; ++i) v.ws->send(json{{"type", "x"}, {"n", i}}.dump());
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.events.size() >= 50; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(l.events[i].client, 1u);
    EXPECT_EQ(l.events[i].address, "127.0.0.1");
    EXPECT_EQ(l.events[i].message.value("n", -1), i);
  }
  // Send: one compact frame, non-ASCII text as it is.
  l.server->Send(1, {{"type", "waiting"}, {"name", "کاربر"}});
  ASSERT_TRUE(v.rec->WaitMessages(1));
  EXPECT_EQ(v.Texts().at(0), "{\"name\":\"کاربر\",\"type\":\"waiting\"}");
  // Unknown clients are skipped quietly.
  l.server->Send(99, {{"type", "x"}});
  l.server->Drop(99);

  v.ws->close();
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.Closes(1) == 1; }));
  EXPECT_EQ(l.server->ClientCount(), 0u);
}

TEST(LanServer, Ipv6PeerAddressIsBare) {
  Listener l("::1");
  if (!l.started) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Viewer v(l.Url("[::1]"));
  ASSERT_TRUE(v.Open());
  v.ws->send(std::string("{\"type\":\"x\"}"));
  ASSERT_TRUE(l.ui.RunUntil([&] { return !l.events.empty(); }));
  EXPECT_EQ(l.events[0].address, "::1");
}

// Eight sockets over all addresses are tested with the real application
// (app_lan_test), where the viewers can use several loopback addresses.
TEST(LanServer, ThirdSocketFromOneAddressClosedAndIdsNeverReused) {
  Listener l;
  ASSERT_TRUE(l.started);
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(std::make_unique<Viewer>(l.Url()));
    ASSERT_TRUE(viewers.back()->Open());
    viewers.back()->ws->send(json{{"type", "x"}, {"i", i}}.dump());
    ASSERT_TRUE(l.ui.RunUntil([&] { return l.events.size() == static_cast<size_t>(i + 1); }));
    EXPECT_EQ(l.events.back().client, static_cast<LanClientId>(i + 1));
  }
  EXPECT_EQ(l.server->ClientCount(), 2u);

  Viewer third(l.Url());
  ASSERT_TRUE(third.rec->WaitClosed());
  l.ui.RunFor(200ms);
  EXPECT_EQ(l.events.size(), 2u);  // nothing from the third, no close report either

  // One leaves; the next socket gets a new id, not the freed one.
  viewers[1]->ws->close();
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.Closes(2) == 1; }));
  Viewer next(l.Url());
  ASSERT_TRUE(next.Open());
  next.ws->send(std::string("{\"type\":\"x\"}"));
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.events.size() == 4; }));
  EXPECT_EQ(l.events.back().client, 3u);
}

// A socket that says no hello in time is closed (without a close report:
// the owner never heard of it); one that did stays.
TEST(LanServer, SilentSocketClosedAfterTheHelloDeadline) {
  Listener l;
  ASSERT_TRUE(l.started);
  Viewer silent(l.Url());
  ASSERT_TRUE(silent.Open());
  Viewer speaking(l.Url());
  ASSERT_TRUE(speaking.Open());
  speaking.ws->send(Hello("").dump());
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.events.size() == 1; }));
  l.ui.RunFor(300ms);
  EXPECT_TRUE(silent.ws->isOpen());
  l.clock.Advance(LanServer::kHelloTimeoutMs);
  ASSERT_TRUE(silent.rec->WaitClosed());
  l.ui.RunFor(300ms);
  EXPECT_TRUE(speaking.ws->isOpen());
  EXPECT_EQ(l.server->ClientCount(), 1u);
  EXPECT_EQ(l.events.size(), 1u);
}

TEST(LanServer, DropReportsNoClose) {
  Listener l;
  ASSERT_TRUE(l.started);
  Viewer v(l.Url());
  ASSERT_TRUE(v.Open());
  for (int i = 0; i < 20; ++i) v.ws->send(std::string("{\"type\":\"x\"}"));
  ASSERT_TRUE(WaitUntil([&] { return l.ui.Pending() >= 2; }));
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.events.size() == 1; }));
  l.server->Send(1, {{"type", "busy"}});
  l.server->Drop(1);
  ASSERT_TRUE(v.rec->WaitClosed());
  EXPECT_EQ(v.Texts(), std::vector<std::string>{"{\"type\":\"busy\"}"});
  l.ui.RunFor(300ms);
  // Neither the messages queued before the drop nor a close follow it.
  EXPECT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.Closes(1), 0u);
  EXPECT_EQ(l.server->ClientCount(), 0u);
}

TEST(LanServer, BadInputIsDropped) {
  Listener l;
  ASSERT_TRUE(l.started);
  Viewer v(l.Url(), 1 << 20);
  ASSERT_TRUE(v.Open());
  v.ws->send(Bytes("{\"type\":\"lan-hello\"}"));  // binary frame
  for (std::string bad : {"", "not json", "[1,2]", "\"text\"", "42", "null", "{\"type\":", "{}\x01"})
    v.ws->send(bad);
  v.ws->send(std::string("{\"type\":\"last\"}"));
  ASSERT_TRUE(l.ui.RunUntil([&] { return !l.events.empty(); }));
  l.ui.RunFor(100ms);
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.events[0].message, json({{"type", "last"}}));

  // A message past the limit ends that socket (and only that one).
  Viewer other(l.Url());
  ASSERT_TRUE(other.Open());
  v.ws->send(std::string(LanServer::kMaxMessageSize + 1, ' '));
  ASSERT_TRUE(v.rec->WaitClosed());
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.Closes(1) == 1; }));
  other.ws->send(std::string("{\"type\":\"still\"}"));
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.MessagesOf(2).size() == 1; }));
  // Exactly at the limit is fine.
  std::string big = "{\"type\":\"big\",\"pad\":\"" + std::string(LanServer::kMaxMessageSize - 23, 'x') + "\"}";
  ASSERT_EQ(big.size(), LanServer::kMaxMessageSize);
  other.ws->send(big);
  ASSERT_TRUE(l.ui.RunUntil([&] { return l.MessagesOf(2).size() == 2; }));
}

TEST(LanServer, PortInUseFailsAndLogs) {
  Listener first;
  ASSERT_TRUE(first.started);
  UiQueue ui;
  LanServer second(ui.Poster(), nullptr, nullptr);
  EXPECT_FALSE(second.Start(first.server->Port(), "127.0.0.1"));
}

TEST(LanServer, DestructionSilencesEverything) {
  auto l = std::make_unique<Listener>();
  ASSERT_TRUE(l->started);
  Viewer v(l->Url());
  ASSERT_TRUE(v.Open());
  for (int i = 0; i < 20; ++i) v.ws->send(std::string("{\"type\":\"x\"}"));
  // Tasks may be queued when the server goes; they must find it gone.
  ASSERT_TRUE(WaitUntil([&] { return l->ui.Pending() >= 1; }));
  UiQueue& ui = l->ui;
  std::vector<Event>& events = l->events;
  l->server.reset();
  ASSERT_TRUE(v.rec->WaitClosed());
  ui.RunFor(200ms);
  EXPECT_TRUE(events.empty());
}

// 2 sockets (as many as one address may hold) each send 5000 unknown
// messages, then 5000 hellos: the rules and the listener stay bounded and a
// proper viewer is served afterwards.
TEST(LanServer, HelloFloodThenAProperViewer) {
  Listener l;
  ASSERT_TRUE(l.started);
  LanGate gate;
  gate.Renew();
  // The owner's side, reduced to the listener's part: answer and drop.
  size_t handled = 0;
  l.events.clear();
  auto serve = [&](LanClientId c, const std::string& a, const json& m) {
    ++handled;
    if (KindOfLanMessage(m) != LanMessageKind::Hello) return;
    auto r = gate.OnHello(c, a, m, false);
    if (r.verdict == LanGate::Verdict::AskUser) {
      l.server->Send(c, {{"type", "waiting"}});
      return;
    }
    l.server->Send(c, r.verdict == LanGate::Verdict::Busy ? json{{"type", "busy"}}
                                                          : json{{"type", "denied"}, {"reason", "bad-password"}});
    l.server->Drop(c);
    if (gate.IsRequester(c)) gate.Release();
  };
  l.server = std::make_unique<LanServer>(
      l.ui.Poster(), serve,
      [&](LanClientId c) {
        if (gate.IsRequester(c)) gate.Release();
      },
      l.clock.Fn());
  ASSERT_TRUE(l.server->Start(0, "127.0.0.1"));

  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(std::make_unique<Viewer>(l.Url()));
    ASSERT_TRUE(viewers.back()->Open());
  }
  // First messages the rules ignore: all reach the owner, none is kept.
  std::string unknown = json{{"type", "x-unknown"}, {"pad", std::string(200, 'p')}}.dump();
  for (int n = 0; n < 5000; ++n)
    for (auto& v : viewers) v->ws->send(unknown);
  ASSERT_TRUE(l.ui.RunUntil([&] { return handled == 10000; }, 30s)) << handled;
  EXPECT_EQ(l.server->ClientCount(), 2u);

  std::string hello = Hello("").dump();
  for (int n = 0; n < 5000; ++n)
    for (auto& v : viewers)
      try {
        if (v->ws->isOpen()) v->ws->send(hello);
      } catch (const std::exception&) {
      }
  auto sent = std::chrono::steady_clock::now();
  // Everyone but the first requester is told "busy" and dropped.
  ASSERT_TRUE(l.ui.RunUntil([&] {
    return std::count_if(viewers.begin(), viewers.end(), [](auto& v) { return v->ws->isClosed(); }) == 2;
  }, 30s));
  std::cerr << "flood: all closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms after sending, " << handled << " messages handled\n";

  l.ui.RunFor(300ms);
  EXPECT_EQ(l.server->ClientCount(), 0u);
  EXPECT_EQ(l.ui.Pending(), 0u);
  EXPECT_EQ(gate.WrongCount(), 0);

  Viewer proper(l.Url());
  ASSERT_TRUE(proper.Open());
  proper.ws->send(Hello("").dump());
  ASSERT_TRUE(l.ui.RunUntil([&] { return proper.Texts().size() == 1; }));
  EXPECT_EQ(proper.Texts()[0], "{\"type\":\"waiting\"}");
}

}  // namespace

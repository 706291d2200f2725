// The session over the relay against the Node technician, which implements
// the frames and credits on its own from the wire description.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "node_relay_link.h"
#include "platform/paths.h"
#include "screen/screen_streamer.h"
#include "session/rtc_session.h"
#include "support/private_log.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Frame = NodeRelayLink::Frame;

// Everything the session reported, in order.
struct Reports {
  // Guards events, which the session's callbacks fill while the test thread polls them.
  std::mutex m;
  std::vector<std::string> events;
  std::function<void(const std::string&)> ctrlHook;  // set before the relay opens

  // The callbacks hold a plain pointer to this object, so it has to outlive the session. The
  // prefix each one adds is what Count() selects by; binary file messages are recorded by size
  // alone, as in "bin:5".
  RtcSessionCallbacks Callbacks() {
    RtcSessionCallbacks cb;
    cb.onConnected = [this] { Add("connected"); };
    cb.onClosed = [this](const std::string& r) { Add("closed:" + r); };
    cb.onCtrlMessage = [this](const std::string& t) {
      // The hook runs without the lock and before the event is recorded, so once a test sees the
      // event its hook has finished.
      if (ctrlHook) ctrlHook(t);
      Add("ctrl:" + t);
    };
    cb.onFileMessage = [this](const std::variant<std::vector<std::byte>, std::string>& msg) {
      if (auto* s = std::get_if<std::string>(&msg)) Add("file:" + *s);
      else Add("bin:" + std::to_string(std::get<std::vector<std::byte>>(msg).size()));
    };
    cb.onNeedRelay = [this] { Add("need-relay"); };
    return cb;
  }
  void Add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard l(m);
    return events;
  }
  // rfind with position 0 matches only at the start of an event. "ctrl:a" would also count
  // "ctrl:after the key", so the texts a test waits for must not begin alike.
  size_t Count(const std::string& prefix) {
    std::lock_guard l(m);
    size_t n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes to the private runtime folder: one of our own per case.
    ASSERT_TRUE(log.ok());
    // Some tests call TearDown and SetUp again for each of their cases, on the same fixture
    // object, so the events of the round before must go.
    reports.events.clear();
    session = std::make_shared<RtcSession>(reports.Callbacks(), RtcSessionOptions{"127.0.0.1"});
    // A shared pointer in the link's callback would keep the session alive after TearDown lets go
    // of it. With the weak one, frames that come later are dropped.
    std::weak_ptr<RtcSession> weak = session;
    tech = std::make_unique<NodeRelayLink>([weak](const Frame& f) {
      // As the signaling client does: the session is held for the call.
      if (auto s = weak.lock()) s->OnRelayBinary(f.data(), f.size());
    });
    ASSERT_TRUE(tech->Started());
    // Next() returns the rest of the line after the prefix, here the 88 characters of a Base64
    // key.
    techKey = tech->Next("key ");
    ASSERT_EQ(techKey.size(), 88u);
  }
  // The session goes first because its sender holds a plain pointer to the link.
  void TearDown() override {
    session.reset();
    tech.reset();
  }

  // The result of FromAgent goes back to the session as the answer to whether the frame was taken.
  // The captured pointer is valid until TearDown resets tech.
  RelayTransport::Sender Sender() {
    NodeRelayLink* link = tech.get();
    return [link](const std::vector<std::byte>& frame) { return link->FromAgent(frame); };
  }
  // The agent commits to its key and reveals it (its answer to the
  // technician's key); the technician checks it and answers with its SAS.
  std::string Begin() {
    // BeginRelay comes first and returns the commitment that the key is then checked against.
    // After this function the technician has its keys and can send, while the agent's relay stays
    // closed until AcceptRelayKey.
    std::string commit = session->BeginRelay(Sender());
    std::string key = session->RelayKeyText();
    EXPECT_EQ(key.size(), 88u);
    EXPECT_TRUE(RelayKeyMatchesCommit(commit, key)) << commit;
    tech->Send("agent-key " + key);
    return tech->Next("sas ");
  }
  // A failed ASSERT returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well. Equal SAS texts show that both sides derived from the
  // same two keys.
  void Open() {
    std::string sas = Begin();
    ASSERT_TRUE(session->AcceptRelayKey(techKey));
    ASSERT_TRUE(session->IsRelayOpen());
    ASSERT_EQ(session->RelaySas(), sas);
  }
  std::string Log() { return log.Text(); }
  // The payload of the technician's next "msg" line on this channel.
  std::string TechMessage(int channel) {
    std::string line = tech->Next("msg " + std::to_string(channel) + " ");
    auto bytes = Unbase64(line);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The "ok" answers the command and does not mean that the session has handled the frame, so
  // tests wait for its effect separately.
  void TechSends(int channel, const std::string& payload) {
    ASSERT_EQ(tech->Command("send " + std::to_string(channel) + " " + Base64(payload)), "ok");
  }

  // Members are destroyed in reverse order, so the log and the reports outlast the session that
  // uses them.
  PrivateLog log;
  Reports reports;
  std::unique_ptr<NodeRelayLink> tech;
  std::shared_ptr<RtcSession> session;
  std::string techKey;
};

// One text covers all three causes because a failed GCM tag cannot tell them apart.
constexpr char kDecryptFailure[] = "relay: frame failed to decrypt (lost, changed or out of order)";

TEST_F(Relay, KeysAgreeAndEveryChannelCrossesBothWays) {
  // A direct attempt under way is given up silently.
  ASSERT_TRUE(session->Start({}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(session->SendCtrl("{}"));
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_TRUE(session->IsRelay());
  EXPECT_TRUE(session->IsConnected());
  const std::string sas = session->RelaySas();
  EXPECT_EQ(sas.size(), 7u);
  EXPECT_NE(Log().find("relay: started (no direct path)"), std::string::npos);
  EXPECT_NE(Log().find("relay: open, SAS " + sas), std::string::npos);

  EXPECT_TRUE(session->SendCtrl(R"({"t":"screen"})"));
  const std::byte rect[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  EXPECT_TRUE(session->SendScreen(rect, 3));
  session->SendFileText(R"({"t":"file-start"})");
  // Two of the three bytes are sent, hence the size of 2 expected below.
  EXPECT_TRUE(session->SendFileBinary(rect, 2));
  EXPECT_EQ(TechMessage(2), R"({"t":"screen"})");
  // The line gives the first payload byte and the payload size.
  EXPECT_EQ(tech->Next("screen "), "1 3");
  EXPECT_EQ(TechMessage(3), R"({"t":"file-start"})");
  EXPECT_EQ(TechMessage(4).size(), 2u);

  TechSends(2, R"({"t":"ack","id":1})");
  // The agent takes no screen data and does not know channel 9. Both frames must still be
  // decrypted, as they use up counters; skipping them undecrypted would make the next ones fail.
  TechSends(1, "screen bytes go the other way only");
  TechSends(9, "a channel of a later version");
  TechSends(3, R"({"t":"file-ok"})");
  TechSends(4, std::string(5, '\0'));
  // This was the last frame sent, and frames are handled in order, so the earlier ones are done
  // too.
  ASSERT_TRUE(WaitUntil([&] { return reports.Count("bin:") == 1; }));

  // A second switch or key changes nothing.
  EXPECT_EQ(session->BeginRelay(Sender()), "");
  EXPECT_FALSE(session->AcceptRelayKey(techKey));
  // The exact list also shows that channels 1 and 9 reported nothing.
  EXPECT_EQ(reports.Events(), (std::vector<std::string>{"connected", R"(ctrl:{"t":"ack","id":1})",
                                                        R"(file:{"t":"file-ok"})", "bin:5"}));

  session->Close();
  TechSends(2, "late");
  // An event that must not come cannot be waited for, so the test gives it time. The count of four
  // also shows that Close() does not report "closed:" itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(session->SendCtrl("{}"));
  EXPECT_EQ(reports.Events().size(), 4u);
}

TEST_F(Relay, FramesBeforeTheKeyAreDeliveredBeforeConnected) {
  Begin();
  TechSends(2, "first");
  TechSends(3, "second");
  // Without this wait AcceptRelayKey could run before the frames arrive, and they would not be
  // early ones.
  ASSERT_TRUE(WaitUntil([&] { return tech->FramesDelivered() == 2; }));
  EXPECT_TRUE(reports.Events().empty());
  ASSERT_TRUE(session->AcceptRelayKey(techKey));
  // There is no wait here: AcceptRelayKey hands over the waiting frames and reports "connected"
  // before it returns.
  EXPECT_EQ(reports.Events(), (std::vector<std::string>{"ctrl:first", "file:second", "connected"}));
}

TEST_F(Relay, AtMostSixtyFourFramesWaitForTheKey) {
  struct Case {
    int early;
    bool breaks;
  };
  for (Case c : {Case{64, false}, Case{65, true}}) {
    SCOPED_TRACE(c.early);
    // The framework has already run SetUp once, so each round takes that state down and builds its
    // own.
    TearDown();
    SetUp();
    Begin();
    // The arguments are channel, number of frames and payload size.
    ASSERT_EQ(tech->Command("sendn 2 " + std::to_string(c.early) + " 10"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return tech->FramesDelivered() == size_t(c.early); }));
    ASSERT_TRUE(session->AcceptRelayKey(techKey));
    EXPECT_EQ(reports.Count("ctrl:"), 64u);
    EXPECT_EQ(reports.Count("connected"), 1u);
    // With 65 early frames the last is dropped without closing anything yet. The loss shows here:
    // the technician has used counters 0 to 64 and seals this frame at 65, while the agent still
    // expects 64.
    TechSends(2, "after the key");
    if (c.breaks) {
      ASSERT_TRUE(WaitUntil([&] { return reports.Count("closed:") == 1; }));
      EXPECT_EQ(reports.Events().back(), "closed:relay-broken");
      EXPECT_NE(Log().find(kDecryptFailure), std::string::npos);
      EXPECT_FALSE(session->IsRelayOpen());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return reports.Count("ctrl:after") == 1; }));
      EXPECT_EQ(reports.Count("closed:"), 0u);
    }
  }
}

TEST_F(Relay, FramesChangedOnTheWayBreakTheRelay) {
  struct Case {
    const char* name;
    std::function<std::vector<Frame>(std::vector<Frame>)> change;
    size_t deliveredBefore;
  };
  const Case cases[] = {
      {"swapped", [](std::vector<Frame> f) { return std::vector<Frame>{f[1], f[0]}; }, 0},
      {"altered",
       [](std::vector<Frame> f) {
         // "one" makes a 20-byte frame whose tag starts at byte 4, so this bit is in the tag.
         f[0][5] ^= std::byte{0x40};
         return f;
       },
       0},
      {"dropped", [](std::vector<Frame> f) { return std::vector<Frame>{f[1]}; }, 0},
      {"replayed", [](std::vector<Frame> f) { return std::vector<Frame>{f[0], f[0], f[1]}; }, 1},
      {"tag cut", [](std::vector<Frame> f) { return std::vector<Frame>{Frame(f[0].begin(), f[0].begin() + 16)}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Open());
    // The link now keeps the technician's frames, so the test can alter them and pass them on
    // itself.
    tech->Hold(true);
    TechSends(2, "one");
    TechSends(2, "two");
    ASSERT_TRUE(tech->WaitHeld(2));
    // These calls run on the test's own thread, so the results can be checked at once. Frames
    // after the failing one reach a relay that is already broken and must not report a second
    // close.
    for (const Frame& f : c.change(tech->TakeHeld())) session->OnRelayBinary(f.data(), f.size());
    EXPECT_EQ(reports.Count("ctrl:"), c.deliveredBefore);
    EXPECT_EQ(reports.Events().back(), "closed:relay-broken");
    EXPECT_EQ(reports.Count("closed:"), 1u);
    EXPECT_NE(Log().find(kDecryptFailure), std::string::npos);
    // Nothing passes a broken relay in either direction.
    EXPECT_FALSE(session->SendCtrl("{}"));
    EXPECT_EQ(session->ScreenBufferedAmount(), 0u);
  }
}

TEST_F(Relay, ACreditOfThreeBytesEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // A credit is a four-byte total on channel 0. This frame decrypts correctly and fails on its
  // length, so it has a log line of its own.
  TechSends(0, "abc");
  ASSERT_TRUE(WaitUntil([&] { return reports.Count("closed:") == 1; }));
  EXPECT_EQ(reports.Events().back(), "closed:relay-broken");
  EXPECT_NE(Log().find("relay: bad credit frame"), std::string::npos);
}

TEST_F(Relay, PayloadsUpTo262144BytesPassAndLargerAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::vector<std::byte> big(262145, std::byte{2});
  EXPECT_FALSE(session->SendScreen(big.data(), big.size()));
  EXPECT_FALSE(session->SendFileBinary(big.data(), big.size()));
  EXPECT_FALSE(session->SendCtrl(std::string(262145, 'x')));
  // A refused payload is not counted and does not end the relay; the next send of exactly 262144
  // bytes goes through.
  EXPECT_EQ(session->ScreenBufferedAmount(), 0u);
  EXPECT_TRUE(session->SendScreen(big.data(), 262144));
  // The amount counts whole frames, with the channel byte and the tag, and not just payloads.
  EXPECT_EQ(session->ScreenBufferedAmount(), 262144u + 17);
  EXPECT_EQ(tech->Next("screen "), "2 262144");
  // Only the one frame arrived: the refused ones never went out.
  tech->Send("stats");
  // The four numbers are bytes sent, acknowledged, received and credited, as the technician sees
  // them: it has sent nothing yet and has credited the whole frame.
  EXPECT_EQ(tech->Next("stats "), "0 0 262161 262161");
  // Past the 64 KiB step the technician credits the frame.
  ASSERT_TRUE(WaitUntil([&] { return session->ScreenBufferedAmount() == 0; }));

  TechSends(4, std::string(262144, 'f'));
  ASSERT_TRUE(WaitUntil([&] { return reports.Count("bin:262144") == 1; }));
  // The agent credits whole frames as well: 262144 + 17.
  EXPECT_EQ(tech->Next("credit "), "262161");
}

// Random pixels: every frame is new and large.
class NoiseSource : public ScreenSource {
 public:
  std::vector<MonitorRect> Monitors() override { return {MonitorRect{0, 0, kW, kH}}; }
  MonitorRect CaptureRect(int, const std::vector<MonitorRect>&) override { return {0, 0, kW, kH}; }
  bool Capture(const MonitorRect&) override {
    // Noise hardly compresses, so frames stay near their raw 1,228,800 bytes and soon fill the
    // window. The fixed seed of rng gives the same pixels on each run.
    for (auto& p : pixels) p = rng();
    return true;
  }
  const uint8_t* Pixels() const override { return reinterpret_cast<const uint8_t*>(pixels.data()); }
  int32_t Width() const override { return kW; }
  int32_t Height() const override { return kH; }

 private:
  static constexpr int32_t kW = 640, kH = 480;
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(kW) * kH);
  std::mt19937 rng{5};
};

// Passes the streamer's output to the session. It keeps a reference, so the session must outlive
// it.
class SessionSink : public ScreenSink {
 public:
  explicit SessionSink(RtcSession& s) : session(s) {}
  bool SendCtrl(const std::string& text) override { return session.SendCtrl(text); }
  bool SendScreen(const uint8_t* data, size_t size) override {
    return session.SendScreen(reinterpret_cast<const std::byte*>(data), size);
  }
  size_t ScreenBufferedAmount() override { return session.ScreenBufferedAmount(); }

 private:
  RtcSession& session;
};

TEST_F(Relay, StreamerWaitsForCreditsAndCountersWrap) {
  // Both directions start just short of 2^32 and cross it.
  const uint32_t agentSent = 0xFFFFFFFFu - 1000000, techSent = 0xFFFFFFFFu - 40000;
  // Both ends must start from the same totals, or credits would not match what was sent. The
  // technician gets the two values the other way round, because what one side has sent the other
  // has received. The agent's total wraps after 1,000,001 bytes, the technician's after 40,001.
  session->SetRelayCountersForTesting(agentSent, techSent);
  ASSERT_EQ(tech->Command("counters " + std::to_string(techSent) + " " + std::to_string(agentSent)), "ok");
  ASSERT_EQ(tech->Command("credits off"), "ok");
  ASSERT_EQ(tech->Command("autoack on"), "ok");
  ASSERT_NO_FATAL_FAILURE(Open());

  SessionSink sink(*session);
  StreamerOptions options;
  options.makeSource = [] { return std::make_unique<NoiseSource>(); };
  ScreenStreamer streamer(sink, nullptr, 2, options);
  // The technician's automatic acks come in as ctrl messages and are passed to the streamer here.
  // With false as the third argument, parse returns a discarded value for bad JSON instead of
  // throwing, and is_object() then filters it out.
  reports.ctrlHook = [&streamer](const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("t", "") == "ack") streamer.Ack(j.value("id", 0u));
  };
  streamer.Start();
  ASSERT_TRUE(WaitUntil([&] { return session->ScreenBufferedAmount() > 2097152; }));
  // It stops there: no frame goes out while the credit is missing.
  std::this_thread::sleep_for(300ms);
  const uint32_t stalled = session->ScreenBufferedAmount();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(session->ScreenBufferedAmount(), stalled);

  ASSERT_EQ(tech->Command("credits on"), "ok");
  const std::string credit = tech->Next("credit ", 0ms);  // none from the agent yet
  EXPECT_EQ(credit, "");
  ASSERT_TRUE(WaitUntil([&] { return session->ScreenBufferedAmount() < stalled; }));
  // And it goes on: more frames than fit into one window.
  ASSERT_TRUE(WaitUntil([&] {
    // The technician's total starts at agentSent and grows, so it can be below agentSent only
    // after passing 2^32. The second condition asks for 4,194,304 bytes beyond that, which cannot
    // happen unless credits keep releasing new frames.
    tech->Send("stats");
    std::istringstream in(tech->Next("stats "));
    uint64_t sent, acked, received, credited;
    in >> sent >> acked >> received >> credited;
    // The technician's total passed 2^32 and a further window beyond it.
    return received < agentSent && received > 2 * 2097152;
  }));
  streamer.Stop();

  // The technician's bytes cross the agent's wrap and come back as credits.
  ASSERT_EQ(tech->Command("sendn 4 8 16384"), "ok");
  // Eight frames of 16384 + 17 bytes add up to 131,208, enough to wrap the technician's total and
  // to pass the 65,536-byte credit step.
  ASSERT_TRUE(WaitUntil([&] { return reports.Count("bin:16384") == 8; }));
  uint32_t lastCredit = 0;
  // Credits are running totals, so the last one counts; 500 ms without another ends the loop.
  for (std::string c; !(c = tech->Next("credit ", 500ms)).empty();) lastCredit = static_cast<uint32_t>(std::stoul(c));
  tech->Send("stats");
  std::istringstream in(tech->Next("stats "));
  uint32_t sent = 0, acked = 0;
  in >> sent >> acked;
  EXPECT_EQ(acked, lastCredit);
  EXPECT_LT(acked, techSent);  // wrapped
  // Unsigned subtraction stays right over the wrap: sent 10 and acked 4294967290 differ by 16. Up
  // to one step may remain uncredited, since the agent does not answer each frame.
  EXPECT_LE(static_cast<uint32_t>(sent - acked), RelayTransport::kCreditStep);
  EXPECT_EQ(reports.Count("closed:"), 0u);
}

}  // namespace

namespace {

// Little-endian, lowest byte first: 100017 is 0x000186B1 and becomes B1 86 01 00. The braces build
// the string from four characters, so zero bytes are kept.
std::string Credit(uint32_t v) {
  return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// A technician that acknowledges more than it could have received, and a
// signaling socket whose queue never drains (here: 1 MiB, then refusals).
TEST_F(Relay, CreditsCoverOnlyWhatWasSentAndAFullSocketEndsTheSession) {
  // Keeps the technician's own credits from mixing with those the test writes by hand.
  ASSERT_EQ(tech->Command("credits off"), "ok");
  // Shared, so that the count lives as long as the sender the session holds.
  auto queued = std::make_shared<std::atomic<size_t>>(0);
  NodeRelayLink* link = tech.get();
  const std::string commit = session->BeginRelay([link, queued](const std::vector<std::byte>& frame) {
    // Nothing ever lowers the count, so the limit applies to all bytes sent through this sender.
    if (*queued + frame.size() > 1048576) return false;
    *queued += frame.size();
    return link->FromAgent(frame);
  });
  ASSERT_TRUE(RelayKeyMatchesCommit(commit, session->RelayKeyText()));
  tech->Send("agent-key " + session->RelayKeyText());
  ASSERT_NE(tech->Next("sas "), "");
  ASSERT_TRUE(session->AcceptRelayKey(techKey));
  // Frames are handled in order, so once the tagged message is reported, a credit sent before it
  // has been applied.
  auto sync = [&](const std::string& tag) {
    TechSends(2, tag);
    return WaitUntil([&] { return reports.Count("ctrl:" + tag) == 1; });
  };

  std::vector<std::byte> frame(100000, std::byte{7});
  ASSERT_TRUE(session->SendScreen(frame.data(), frame.size()));
  ASSERT_EQ(session->ScreenBufferedAmount(), 100017u);
  TechSends(0, Credit(100017 + 50000000));  // far past what was sent
  ASSERT_TRUE(sync("a"));
  // The credit is limited to the 100,017 bytes really sent.
  EXPECT_EQ(session->ScreenBufferedAmount(), 0u);
  ASSERT_TRUE(session->SendScreen(frame.data(), frame.size()));
  // The surplus was not saved up: a new frame counts in full, although the credited total was far
  // above the 200,034 bytes sent by now.
  EXPECT_EQ(session->ScreenBufferedAmount(), 100017u);
  TechSends(0, Credit(5));  // backwards: stale, changes nothing
  ASSERT_TRUE(sync("b"));
  EXPECT_EQ(session->ScreenBufferedAmount(), 100017u);

  // The credits say everything arrived, yet the socket fills: past its
  // bound the relay ends the session rather than queueing more.
  int sent = 2;
  while (sent < 20 && session->SendScreen(frame.data(), frame.size())) ++sent;
  // Each frame takes 100,017 bytes. Ten make 1,000,170 and fit into 1,048,576; the eleventh would
  // make 1,100,187 and is refused. The limit of 20 ends the loop if no refusal comes.
  EXPECT_EQ(sent, 10);
  EXPECT_LE(queued->load(), 1048576u);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count("closed:") == 1; }));
  EXPECT_EQ(reports.Events().back(), "closed:relay-broken");
  EXPECT_NE(Log().find("relay: frame could not be queued on the signaling socket"), std::string::npos);
  EXPECT_FALSE(session->SendScreen(frame.data(), frame.size()));
}

}  // namespace

// Interop with libdatachannel (node-datachannel) as the other peer.
#include <map>

#include "rtc/peer_helpers.hpp"

using namespace peertest;

namespace {

// The Node peer has to use the same labels: AllOpen waits for each of them, and the exchange runs
// over all three.
const std::vector<std::string> kLabels = {"screen", "ctrl", "file"};

// Holds each channel and its inbox under the channel's label. One mutex guards both maps, since
// Add can run in a library callback while the test thread polls.
struct Channels {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> byLabel;
  std::map<std::string, std::unique_ptr<Inbox>> inbox;

  void Add(std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard lock(mutex);
    auto box = std::make_unique<Inbox>();
    // The inbox is attached before the channel can be found through Get, so once AllOpen returns
    // true each label also has a box.
    box->Attach(*dc);
    inbox[dc->label()] = std::move(box);
    byLabel[dc->label()] = std::move(dc);
  }
  std::shared_ptr<rtc::DataChannel> Get(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = byLabel.find(label);
    return it == byLabel.end() ? nullptr : it->second;
  }
  // The pointer stays owned by the map and is used after the lock is released. It is valid as long
  // as this object lives and the label is not added again.
  Inbox* Box(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = inbox.find(label);
    return it == inbox.end() ? nullptr : it->second.get();
  }
  // Get locks for each label separately; holding the mutex across the loop would deadlock, as
  // std::mutex is not recursive. A channel that has not arrived yet counts as not open.
  bool AllOpen() {
    for (auto& label : kLabels) {
      auto dc = Get(label);
      if (!dc || !dc->isOpen()) return false;
    }
    return true;
  }
};

// Text and 256 KiB binary messages out on every channel, echoed back by the
// peer; then a burst from the peer. Everything must arrive intact and in order.
void ExchangeAndVerify(Channels& ch, NodePeer& node) {
  // The text mixes multi-byte characters with plain ones, so both hash and size work on UTF-8
  // bytes, not on characters.
  const std::string text = "سلام، dünya — 😀 " + std::string(1000, 'x');
  for (auto& label : kLabels) {
    auto dc = ch.Get(label);
    ASSERT_TRUE(dc);
    // 262144 is 256 KiB, the size of the binary messages below, so these are sent exactly at the
    // limit.
    EXPECT_EQ(dc->maxMessageSize(), 262144u);
    dc->send(text);
    for (int n = 0; n < 4; ++n) dc->send(Pattern(n, 262144));
    // Empty messages are sent in both kinds because they have no content to tell them apart; the
    // kind itself must survive the trip. This brings each channel to 1 + 4 + 1 + 1 = 7 messages.
    dc->send(std::string());
    dc->send(rtc::binary());
  }
  for (auto& label : kLabels) {
    // What the peer received, in order.
    auto first = node.WaitType("message", label);
    ASSERT_TRUE(first) << label;
    EXPECT_EQ((*first)["kind"], "text");
    // The peer reports a hash and not the content, so a 256 KiB message is checked without being
    // sent back over the control link.
    EXPECT_EQ((*first)["sha"], Sha256Hex(text.data(), text.size()));
    for (int n = 0; n < 4; ++n) {
      auto m = node.WaitType("message", label);
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["kind"], "binary");
      auto p = Pattern(n, 262144);
      EXPECT_EQ((*m)["sha"], Sha256Hex(p.data(), p.size())) << label << " message " << n;
    }
    auto emptyText = node.WaitType("message", label);
    ASSERT_TRUE(emptyText);
    EXPECT_EQ((*emptyText)["kind"], "text");
    EXPECT_EQ((*emptyText)["size"], 0);
    auto emptyBinary = node.WaitType("message", label);
    ASSERT_TRUE(emptyBinary);
    EXPECT_EQ((*emptyBinary)["kind"], "binary");
    EXPECT_EQ((*emptyBinary)["size"], 0);

    // The echoes, in order.
    Inbox* box = ch.Box(label);
    // Waits for at least 7, then requires exactly 7 under the lock, so a duplicated echo that has
    // already arrived fails as well.
    ASSERT_TRUE(WaitUntil([&] { return box->Count() >= 7; }, 20s)) << label;
    std::lock_guard lock(box->mutex);
    ASSERT_EQ(box->messages.size(), 7u);
    std::vector<rtc::message_variant> expected = {text};
    for (int n = 0; n < 4; ++n) expected.push_back(Pattern(n, 262144));
    expected.push_back(std::string());
    expected.push_back(rtc::binary());
    for (size_t i = 0; i < expected.size(); ++i) {
      // The index tells text from binary. For the two empty messages it is the only difference.
      EXPECT_EQ(box->messages[i].index(), expected[i].index()) << label << " echo " << i << " size " << (box->messages[i].index() ? std::get<1>(box->messages[i]).size() : std::get<0>(box->messages[i]).size());
      EXPECT_TRUE(box->messages[i] == expected[i]) << label << " echo " << i;
    }
    // Empties the box so that the burst on "file" is counted from zero: the 7 echoes would
    // otherwise add to the 16 messages expected below.
    box->messages.clear();
  }

  node.Send({{"type", "burst"}, {"label", "file"}, {"count", 16}, {"size", 262144}});
  // Reports the peer's side only; the messages may still be on their way, hence the separate wait
  // on our inbox. The burst is 16 times 256 KiB, 4 MiB in all.
  ASSERT_TRUE(node.WaitType("burstDone", "file", 30s));
  Inbox* box = ch.Box("file");
  ASSERT_TRUE(WaitUntil([&] { return box->Count() >= 16; }, 30s));
  std::lock_guard lock(box->mutex);
  ASSERT_EQ(box->messages.size(), 16u);
  for (int n = 0; n < 16; ++n) EXPECT_TRUE(box->messages[n] == rtc::message_variant(Pattern(n, 262144))) << n;
}

struct OurOfferer {
  rtc::PeerConnection pc{LoopbackConfig()};
  Channels ch;
  // Stays at -1 until the first state change is reported, so it cannot be mistaken for a real
  // state in the meantime.
  std::atomic<int> lastState{-1};

  OurOfferer() {
    pc.onStateChange([this](rtc::PeerConnection::State s) { lastState = static_cast<int>(s); });
  }
  // Signals through `node`, opens our channels and waits until all are open.
  bool OpenWith(NodePeer& node) {
    // Signalling has to be linked first, because creating the first channel already starts the
    // negotiation.
    node.Link(pc);
    for (auto& label : kLabels) ch.Add(pc.createDataChannel(label));
    return WaitUntil([&] { return ch.AllOpen(); }, 20s);
  }
};

}  // namespace

TEST(PeerInterop, OurOffererWithNodeAnswerer) {
  OurOfferer us;
  NodePeer node("answer");
  ASSERT_TRUE(us.OpenWith(node));
  for (auto& label : kLabels) ASSERT_TRUE(node.WaitType("channel", label));
  ExchangeAndVerify(us.ch, node);
  EXPECT_EQ(us.lastState, static_cast<int>(rtc::PeerConnection::State::Connected));
}

TEST(PeerInterop, NodeOffererWithOurAnswerer) {
  rtc::PeerConnection pc(LoopbackConfig());
  Channels ch;
  // Here the peer creates the channels, so the handler must be registered before Link lets the
  // offer in.
  pc.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) { ch.Add(std::move(dc)); });
  NodePeer node("offer");
  node.Link(pc);
  ASSERT_TRUE(WaitUntil([&] { return ch.AllOpen(); }, 20s));
  for (auto& label : kLabels) ASSERT_TRUE(node.WaitType("open", label));
  ExchangeAndVerify(ch, node);
}

TEST(PeerInterop, BufferedAmountRisesUnderLoadAndDrains) {
  OurOfferer us;
  // With echo off nothing comes back, so the load runs in one direction only.
  NodePeer node("answer", {{"echo", false}, {"quiet", true}});
  ASSERT_TRUE(us.OpenWith(node));
  auto file = us.ch.Get("file");
  std::atomic<int> lowEvents{0};
  // With a threshold of 0 the low event belongs to a fully drained queue.
  file->setBufferedAmountLowThreshold(0);
  file->onBufferedAmountLow([&] { ++lowEvents; });
  size_t peak = 0;
  int queued = 0;
  // Queues 64 times 256 KiB, 16 MiB, without pausing. A false from send means the message was
  // buffered, not lost, and at least one must be.
  for (int n = 0; n < 64; ++n) {
    if (!file->send(Pattern(n, 262144))) ++queued;
    peak = std::max(peak, file->bufferedAmount());
  }
  EXPECT_GT(queued, 0);
  // More than one full message has to be waiting at once, so a single message in transit does not
  // satisfy this.
  EXPECT_GT(peak, 262144u);
  ASSERT_TRUE(WaitUntil([&] { return file->bufferedAmount() == 0; }, 30s));
  // The callback may run shortly after the amount reads 0, so it gets a wait of its own.
  EXPECT_TRUE(WaitUntil([&] { return lowEvents > 0; }, 5s));
  // The other channels are not held up behind the queue.
  us.ch.Get("ctrl")->send(std::string("after"));
  ASSERT_TRUE(us.ch.Get("ctrl")->isOpen());
}

TEST(PeerInterop, ChannelClosedOnOneSideIsReportedOnTheOther) {
  OurOfferer us;
  NodePeer node("answer");
  ASSERT_TRUE(us.OpenWith(node));
  // The reference peer attaches its close handler when it announces the
  // channel; a reset that arrives before that is never reported.
  for (auto& label : kLabels) ASSERT_TRUE(node.WaitType("channel", label));

  // We close "ctrl".
  us.ch.Get("ctrl")->close();
  // close takes effect locally at once, so isOpen is false and send throws without waiting for the
  // peer. The closed callback is reported later and is polled for below.
  EXPECT_FALSE(us.ch.Get("ctrl")->isOpen());
  EXPECT_THROW(us.ch.Get("ctrl")->send(std::string("late")), std::runtime_error);
  ASSERT_TRUE(node.WaitType("closed", "ctrl"));
  EXPECT_TRUE(WaitUntil([&] { return us.ch.Box("ctrl")->closed.load(); }, 10s));

  // The peer closes "file".
  node.Send({{"type", "close"}, {"label", "file"}});
  EXPECT_TRUE(WaitUntil([&] { return us.ch.Box("file")->closed.load(); }, 10s));
  // Checked apart from the callback: both the event and the channel's own state must show the
  // peer's close.
  EXPECT_TRUE(WaitUntil([&] { return us.ch.Get("file")->isClosed(); }, 10s));

  // "screen" still carries data.
  us.ch.Get("screen")->send(std::string("still here"));
  auto m = node.WaitType("message", "screen");
  ASSERT_TRUE(m);
  // "still here" is 10 bytes long.
  EXPECT_EQ((*m)["size"], 10);
  EXPECT_EQ(us.lastState, static_cast<int>(rtc::PeerConnection::State::Connected));
}

TEST(PeerInterop, QuietConnectionStaysUp) {
  // Longer than the silence our side tolerates from a peer: keep-alives
  // must carry an idle session.
  OurOfferer us;
  NodePeer node("answer");
  ASSERT_TRUE(us.OpenWith(node));
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(us.lastState, static_cast<int>(rtc::PeerConnection::State::Connected));
  us.ch.Get("ctrl")->send(std::string("still there"));
  auto m = node.WaitType("message", "ctrl");
  ASSERT_TRUE(m);
  auto echo = us.ch.Box("ctrl");
  // Exactly one message: the echo of the text just sent, as nothing else was sent on "ctrl".
  EXPECT_TRUE(WaitUntil([&] { return echo->Count() == 1; }, 10s));
  // Makes the peer send unprompted, so the direction towards us is tested without a message of
  // ours going first on that channel.
  node.Send({{"type", "send"}, {"label", "screen"}, {"text", "from node"}});
  EXPECT_TRUE(WaitUntil([&] { return us.ch.Box("screen")->Count() == 1; }, 10s));
}

TEST(PeerInterop, KilledPeerIsReportedWithin30Seconds) {
  OurOfferer us;
  NodePeer node("answer");
  ASSERT_TRUE(us.OpenWith(node));
  node.Kill();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Reads the atomic once, so both comparisons judge the same state even if it changes in
        // between.
        int s = us.lastState;
        return s == static_cast<int>(rtc::PeerConnection::State::Disconnected) ||
               s == static_cast<int>(rtc::PeerConnection::State::Failed);
      },
      30s));
  // Counts from just after the kill and is cut to whole seconds; RecordProperty puts it in the
  // test report.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("detection_seconds", static_cast<int>(seconds));
  // Losing the connection must also close its channels, or their users would never learn of it.
  EXPECT_TRUE(WaitUntil([&] { return us.ch.Box("screen")->closed.load(); }, 5s));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  rtc::Cleanup().wait();
  return result;
}

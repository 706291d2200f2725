// Parsers of remote input, and our connection against itself.
#include <dirent.h>

#include "rtc/dcep.hpp"
#include "rtc/peer_helpers.hpp"
#include "rtc/sdp.hpp"

using namespace peertest;

namespace {

// Other tests derive their inputs by replacing exact pieces of this text. After changing a line
// here, check that those pieces still occur.
const char* kNodeOffer =
    "v=0\r\n"
    "o=rtc 963873804 0 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "a=ice-options:ice2,trickle\r\n"
    "a=fingerprint:sha-256 "
    "23:D7:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:48\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:twjm\r\n"
    "a=ice-pwd:6I4CCVDao78cYJlaZrp71f\r\n";

// Changes the first occurrence only. When `from` is absent the text comes back unchanged, so a
// mistyped piece shows up as a variant that behaves like the original.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

TEST(PeerSdp, ParsesTheReferenceOffer) {
  auto sdp = rtc::impl::ParseSdp(kNodeOffer);
  EXPECT_EQ(sdp.iceUfrag, "twjm");
  EXPECT_EQ(sdp.icePwd, "6I4CCVDao78cYJlaZrp71f");
  EXPECT_EQ(sdp.setup, rtc::impl::SetupRole::ActPass);
  EXPECT_EQ(sdp.mid, "0");
  EXPECT_EQ(sdp.sctpPort, 5000);
  EXPECT_EQ(sdp.maxMessageSize, 262144u);
  EXPECT_EQ(sdp.fingerprint.substr(0, 5), "23:D7");
}

TEST(PeerSdp, AcceptsVariants) {
  // LF line ends, fingerprint and credentials in the media section, lower-case hex,
  // no max-message-size (64 KiB then), candidates inside the description.
  std::string lf = kNodeOffer;
  // Searches from the start after each replacement and ends when no CRLF is left.
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.replace(p, 2, "\n");
  auto sdp = rtc::impl::ParseSdp(lf);
  EXPECT_EQ(sdp.iceUfrag, "twjm");

  // Renaming the attribute leaves the session section without a fingerprint, so the one added to
  // the media section next is the only one the parser can find. It also shows that an unknown
  // attribute is tolerated.
  std::string moved = Replace(kNodeOffer, "a=fingerprint:sha-256 23:D7", "a=x-moved:1 23:D7");
  moved = Replace(moved, "a=setup:actpass\r\n",
                  "a=setup:active\r\na=fingerprint:sha-256 "
                  "ab:d7:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:48\r\n");
  // One edit serves two checks: the size line disappears, so the default of 65536 must apply, and
  // a candidate line takes its place.
  moved = Replace(moved, "a=max-message-size:262144\r\n", "a=candidate:1 1 UDP 2114977791 127.0.0.1 60065 typ host\r\n");
  sdp = rtc::impl::ParseSdp(moved);
  // The input has "ab:d7". The parser returns upper-case hex, so fingerprints can be compared as
  // plain strings whatever case the peer used.
  EXPECT_EQ(sdp.fingerprint.substr(0, 5), "AB:D7");
  EXPECT_EQ(sdp.setup, rtc::impl::SetupRole::Active);
  EXPECT_EQ(sdp.maxMessageSize, 65536u);
  ASSERT_EQ(sdp.candidates.size(), 1u);
}

TEST(PeerSdp, RejectsUnusableDescriptions) {
  // Each of the first ten entries spoils one thing in an offer that otherwise parses, so a failure
  // points to one rule. The garbage entry is built with an explicit length because it starts with
  // a NUL byte, which would end a plain C string at once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no version", Replace(kNodeOffer, "v=0\r\n", "")},
      {"no data section", Replace(kNodeOffer, "m=application 9 UDP/DTLS/SCTP", "m=audio 9 UDP/TLS/RTP/SAVPF")},
      {"no ufrag", Replace(kNodeOffer, "a=ice-ufrag:twjm\r\n", "")},
      {"short pwd", Replace(kNodeOffer, "6I4CCVDao78cYJlaZrp71f", "short")},
      {"no fingerprint", Replace(kNodeOffer, "a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"bad fingerprint", Replace(kNodeOffer, "23:D7:0A", "23:D7:ZZ")},
      {"bad setup", Replace(kNodeOffer, "setup:actpass", "setup:sideways")},
      {"bad port", Replace(kNodeOffer, "sctp-port:5000", "sctp-port:99999")},
      {"bad size", Replace(kNodeOffer, "max-message-size:262144", "max-message-size:-1")},
      {"bad mid", Replace(kNodeOffer, "a=mid:0", "a=mid:")},
      {"empty", ""},
      {"garbage", std::string("\0\x01\xff=\n=\r\nm=\na=", 12)},
  };
  for (auto& [name, text] : cases) {
    EXPECT_THROW(rtc::impl::ParseSdp(text), std::invalid_argument) << name;
    // The public constructor must reject the same texts with the same exception type as the
    // parser, so that callers learn of bad input before a connection sees it.
    EXPECT_THROW(rtc::Description(text, rtc::Description::Type::Offer), std::invalid_argument) << name;
  }
  EXPECT_THROW(rtc::Description(kNodeOffer, "sideways"), std::invalid_argument);
}

TEST(PeerSdp, BuildsWhatItParses) {
  rtc::impl::LocalSdpParams p;
  p.iceUfrag = "abcd";
  p.icePwd = "0123456789012345678901";
  // Borrowed from the reference offer to get a well-formed fingerprint without writing another one
  // out.
  p.fingerprint = rtc::impl::ParseSdp(kNodeOffer).fingerprint;
  p.setup = rtc::impl::SetupRole::Active;
  p.mid = "data";
  std::string text = rtc::impl::BuildSdp(p);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
  // The test sets no message size on p, so 262144 is the default that is announced.
  EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
  auto back = rtc::impl::ParseSdp(text);
  EXPECT_EQ(back.mid, "data");
  EXPECT_EQ(back.fingerprint, p.fingerprint);
  EXPECT_EQ(back.setup, rtc::impl::SetupRole::Active);
}

TEST(PeerCandidate, AcceptsPeerForms) {
  struct Case {
    const char* text;
    const char* address;
    uint16_t port;
    const char* type;
  };
  // Covers lines with and without "a=", a trailing CRLF, either case of UDP, extra attributes
  // after the type, a .local name in place of an address, and IPv6.
  const Case cases[] = {
      {"a=candidate:1 1 UDP 2114977791 127.0.0.1 60065 typ host", "127.0.0.1", 60065, "host"},
      {"candidate:1 1 UDP 2114977791 127.0.0.1 60065 typ host\r\n", "127.0.0.1", 60065, "host"},
      {"candidate:842163049 1 udp 2113937151 10.77.0.1 54291 typ host generation 0 ufrag X network-cost 999",
       "10.77.0.1", 54291, "host"},
      {"candidate:2 1 udp 1677729535 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 5000", "203.0.113.7", 40000,
       "srflx"},
      {"candidate:3 1 udp 2113937151 5d1f0b0e-1c4a-4f6e.local 54291 typ host", "5d1f0b0e-1c4a-4f6e.local", 54291,
       "host"},
      {"candidate:4 1 UDP 1 ::1 9 typ relay", "::1", 9, "relay"},
  };
  for (const auto& c : cases) {
    rtc::Candidate candidate(c.text, "0");
    // rfind with position 0 can match only at the start, so this is a prefix test. Whatever form
    // came in, candidate() has no "a=" while the string conversion adds it.
    EXPECT_EQ(candidate.candidate().rfind("candidate:", 0), 0u) << c.text;
    EXPECT_EQ(std::string(candidate).rfind("a=candidate:", 0), 0u);
    auto parsed = rtc::impl::ParseCandidate(c.text);
    EXPECT_EQ(parsed.address, c.address);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.type, c.type);
  }
}

TEST(PeerCandidate, RejectsMalformedLines) {
  // Besides cut-off lines, these cover a priority that is no number, port 70000 (above 65535), a
  // wrong keyword instead of "typ", an unknown type, component 0 and a wrong prefix.
  for (const char* text : {"", "a=", "candidate:", "candidate:1 1 UDP", "candidate:1 1 UDP x 127.0.0.1 1 typ host",
                           "candidate:1 1 UDP 1 127.0.0.1 70000 typ host", "candidate:1 1 UDP 1 127.0.0.1 1 kind host",
                           "candidate:1 1 UDP 1 127.0.0.1 1 typ weird", "candidate:1 0 UDP 1 127.0.0.1 1 typ host",
                           "ice:1 1 UDP 1 127.0.0.1 1 typ host"}) {
    EXPECT_THROW(rtc::Candidate(text, "0"), std::invalid_argument) << text;
  }
}

TEST(PeerDcep, OpenAndAckRoundTrip) {
  rtc::impl::DcepOpen open;
  open.channelType = 0x80;
  open.priority = 256;
  open.reliability = 7;
  // A non-ASCII label, so that a length counted in characters instead of bytes would be noticed.
  // Its six letters take 12 bytes in UTF-8.
  open.label = "پرونده";
  open.protocol = "p";
  auto bytes = rtc::impl::BuildDcepOpen(open);
  // The fixed part is 12 bytes, followed by label and protocol without terminators: 12 + 12 + 1 =
  // 25 here.
  ASSERT_EQ(bytes.size(), 12 + open.label.size() + 1);
  auto parsed = rtc::impl::ParseDcep(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, rtc::impl::DcepType::Open);
  EXPECT_EQ(parsed->open.channelType, 0x80);
  EXPECT_EQ(parsed->open.priority, 256);
  EXPECT_EQ(parsed->open.reliability, 7u);
  EXPECT_EQ(parsed->open.label, open.label);
  EXPECT_EQ(parsed->open.protocol, "p");
  auto ack = rtc::impl::BuildDcepAck();
  ASSERT_TRUE(rtc::impl::ParseDcep(ack.data(), ack.size()));

  // Truncated, lengths past the end, unknown type or channel type: rejected.
  auto truncated = bytes;
  // Removes the single protocol byte while the length field still says 1, so the announced lengths
  // run past the end.
  truncated.pop_back();
  EXPECT_FALSE(rtc::impl::ParseDcep(truncated.data(), truncated.size()));
  // One byte less than the fixed part, so the length fields cannot be read in full.
  EXPECT_FALSE(rtc::impl::ParseDcep(bytes.data(), 11));
  auto wrongType = bytes;
  // Byte 0 is the message type and byte 1, changed further down, the channel type. The rest of the
  // message stays valid in both cases.
  wrongType[0] = std::byte(0x04);
  EXPECT_FALSE(rtc::impl::ParseDcep(wrongType.data(), wrongType.size()));
  auto wrongChannel = bytes;
  wrongChannel[1] = std::byte(0x05);
  EXPECT_FALSE(rtc::impl::ParseDcep(wrongChannel.data(), wrongChannel.size()));
  EXPECT_FALSE(rtc::impl::ParseDcep(nullptr, 0));
}

TEST(PeerIceServer, ParsesUrls) {
  rtc::IceServer stun("stun:stun.example.org:19302");
  EXPECT_EQ(stun.type, rtc::IceServer::Type::Stun);
  EXPECT_EQ(stun.hostname, "stun.example.org");
  EXPECT_EQ(stun.port, 19302);
  // Without a port in the URL, 3478 is used.
  EXPECT_EQ(rtc::IceServer("stun:10.0.0.1").port, 3478);
  // A literal @ ends the credentials, so one inside the password is written as %40 and decoded
  // after the split: "p%40ss" becomes "p@ss".
  rtc::IceServer turn("turn:user:p%40ss@127.0.0.1:3479?transport=udp");
  EXPECT_EQ(turn.type, rtc::IceServer::Type::Turn);
  EXPECT_EQ(turn.relayType, rtc::IceServer::RelayType::TurnUdp);
  EXPECT_EQ(turn.username, "user");
  EXPECT_EQ(turn.password, "p@ss");
  EXPECT_EQ(turn.port, 3479);
  EXPECT_EQ(rtc::IceServer("turn:h?transport=tcp").relayType, rtc::IceServer::RelayType::TurnTcp);
  EXPECT_EQ(rtc::IceServer("turns:h").relayType, rtc::IceServer::RelayType::TurnTls);
  // The brackets keep the colons of the address apart from the one before the port, and are not
  // part of hostname.
  rtc::IceServer v6("stun:[::1]:3478");
  EXPECT_EQ(v6.hostname, "::1");
  // The ports 0 and 70000 lie just outside what is accepted, 1 to 65535 at most, and the last
  // entry lacks its closing bracket.
  for (const char* bad : {"nothing", "http:host", "stun:", "stun:host:port", "stun:host:0", "stun:host:70000",
                          "turn:host?transport=sctp", "stun:[::1"}) {
    EXPECT_THROW(rtc::IceServer{std::string(bad)}, std::invalid_argument) << bad;
  }
}

namespace {

// Two of our connections, offerer `a` with the three channels, answerer `b`.
struct Pair {
  rtc::PeerConnection a{LoopbackConfig()};
  rtc::PeerConnection b{LoopbackConfig()};
  std::mutex mutex;
  // bChannels is filled by a callback of b, so take mutex to touch it. aChannels is filled by Open
  // on the test's own thread.
  std::vector<std::shared_ptr<rtc::DataChannel>> aChannels, bChannels;
  // State values as ints, written by the state callbacks and polled by the tests. Both hold 0
  // until a first change is reported.
  std::atomic<int> aState{0}, bState{0};

  // Pass false to connect the two sides by hand, as tests do that alter a description or feed in
  // their own. The callbacks are set before Open creates a channel, so none of the resulting
  // events is missed.
  explicit Pair(bool link = true) {
    if (link) LinkPair(a, b);
    a.onStateChange([this](rtc::PeerConnection::State s) { aState = static_cast<int>(s); });
    b.onStateChange([this](rtc::PeerConnection::State s) { bState = static_cast<int>(s); });
    b.onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
      std::lock_guard lock(mutex);
      bChannels.push_back(std::move(dc));
    });
  }
  // Labels are "c0", "c1" and so on. B() finds the answerer's end of a channel by the same label.
  void Open(int count = 3) {
    for (int i = 0; i < count; ++i) aChannels.push_back(a.createDataChannel("c" + std::to_string(i)));
  }
  // Pass the same count as to Open: after Open(1) the default of 3 would never be reached. The
  // count is checked first because the loops alone would accept channels that b has not been told
  // about yet.
  bool AllOpen(size_t count = 3) {
    std::lock_guard lock(mutex);
    if (bChannels.size() < count) return false;
    for (auto& dc : aChannels)
      if (!dc->isOpen()) return false;
    for (auto& dc : bChannels)
      if (!dc->isOpen()) return false;
    return true;
  }
  // Returns null if b has no channel with that label yet. The tests wait for AllOpen before they
  // dereference the result.
  std::shared_ptr<rtc::DataChannel> B(const std::string& label) {
    std::lock_guard lock(mutex);
    for (auto& dc : bChannels)
      if (dc->label() == label) return dc;
    return nullptr;
  }
};

// Converted once to int for comparison with aState and bState.
constexpr int kConnected = static_cast<int>(rtc::PeerConnection::State::Connected);
constexpr int kDisconnected = static_cast<int>(rtc::PeerConnection::State::Disconnected);
constexpr int kFailed = static_cast<int>(rtc::PeerConnection::State::Failed);
constexpr int kClosed = static_cast<int>(rtc::PeerConnection::State::Closed);

}  // namespace

TEST(PeerSelf, ChannelsOpenWithRoleParityAndCarryData) {
  Pair p;
  p.Open();
  ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(); }, 20s));
  EXPECT_EQ(p.aState, kConnected);
  EXPECT_EQ(p.bState, kConnected);
  // The answerer is the DTLS client: the offerer's channels take odd ids.
  for (auto& dc : p.aChannels) EXPECT_EQ(*dc->stream() % 2, 1) << dc->label();
  // Labels arrive, and a channel the answerer opens takes an even id.
  auto back = p.b.createDataChannel("back");
  Inbox fromB;
  std::shared_ptr<rtc::DataChannel> backAtA;
  std::mutex m;
  p.a.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard lock(m);
    // Attached inside the callback, as soon as the channel is known, so that "hello" is collected
    // even if it arrives right away.
    fromB.Attach(*dc);
    backAtA = dc;
  });
  ASSERT_TRUE(WaitUntil([&] { return back->isOpen(); }, 10s));
  EXPECT_EQ(*back->stream() % 2, 0);
  back->send(std::string("hello"));
  ASSERT_TRUE(WaitUntil([&] { return fromB.Count() == 1; }, 10s));
  EXPECT_EQ(std::get<std::string>(fromB.messages[0]), "hello");
  {
    std::lock_guard lock(m);
    EXPECT_EQ(backAtA->label(), "back");
  }
  // Too large for the peer's announced limit: refused at the call.
  EXPECT_THROW(p.aChannels[0]->send(rtc::binary(262145)), std::runtime_error);
}

TEST(PeerSelf, ConcurrentSendersKeepEachChannelInOrder) {
  Pair p;
  p.Open();
  ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(); }, 20s));
  // Held by pointer so that each Inbox stays at its address while the vector grows.
  std::vector<std::unique_ptr<Inbox>> boxes;
  for (int i = 0; i < 3; ++i) {
    boxes.push_back(std::make_unique<Inbox>());
    boxes.back()->Attach(*p.B("c" + std::to_string(i)));
  }
  constexpr int kMessages = 300;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < kMessages; ++n) {
        // Odd numbers go as binary and even ones as text, so a mix-up of kinds shows as well as a
        // wrong order. Sizes grow with n: message 299 has 1000 + 37 * 299 = 12063 bytes.
        if (n % 2) p.aChannels[i]->send(Pattern(n, 1000 + 37 * n));
        else p.aChannels[i]->send(std::to_string(n));
      }
    });
  }
  // After the joins every send call has returned, but messages may still be on their way, hence
  // the wait on the count below.
  for (auto& t : senders) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return boxes[i]->Count() == kMessages; }, 30s)) << i << " got " << boxes[i]->Count();
    std::lock_guard lock(boxes[i]->mutex);
    // The order is checked within a channel only; nothing is expected of the order between
    // channels.
    for (int n = 0; n < kMessages; ++n) {
      if (n % 2) EXPECT_EQ(std::get<rtc::binary>(boxes[i]->messages[n]), Pattern(n, 1000 + 37 * n));
      else EXPECT_EQ(std::get<std::string>(boxes[i]->messages[n]), std::to_string(n));
    }
  }
}

TEST(PeerSelf, LargeAndEmptyMessagesKeepTheirOrder) {
  Pair p;
  p.Open(1);
  ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(1); }, 20s));
  Inbox inbox;
  inbox.Attach(*p.B("c0"));
  std::vector<rtc::message_variant> sent;
  for (int round = 0; round < 5; ++round) {
    // Each message is exactly as large as the announced limit. A round sends four of them, 1 MiB,
    // and then three tiny ones that must not overtake them. Five rounds give 35 messages.
    for (int n = 0; n < 4; ++n) sent.push_back(Pattern(round * 4 + n, 262144));
    sent.push_back(std::string());
    sent.push_back(rtc::binary());
    sent.push_back(std::string("tail"));
  }
  for (auto& m : sent) p.aChannels[0]->send(m);
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == sent.size(); }, 30s)) << inbox.Count();
  std::lock_guard lock(inbox.mutex);
  // Comparing variants also compares which alternative they hold, so an empty string that arrives
  // as empty binary fails here.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(inbox.messages[i] == sent[i]) << i;
}

TEST(PeerSelf, MessagesWaitForALateMessageCallback) {
  Pair p;
  p.Open(1);
  ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(1); }, 20s));
  for (int n = 0; n < 5; ++n) p.aChannels[0]->send(std::to_string(n));
  std::this_thread::sleep_for(300ms);  // arrived, nobody listening yet
  Inbox inbox;
  inbox.Attach(*p.B("c0"));
  // Sent after the callback is attached, while the first five came before. It must still be
  // delivered last, behind the waiting ones.
  p.aChannels[0]->send(std::string("5"));
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == 6; }, 10s)) << inbox.Count();
  std::lock_guard lock(inbox.mutex);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(std::get<std::string>(inbox.messages[n]), std::to_string(n));
}

namespace {
// Counts everything readdir returns, including "." and "..", and for /proc/self/fd also the
// descriptor opened here. These extras are the same in every call and cancel out when two counts
// are compared. A directory that cannot be opened counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (DIR* d = opendir(dir); d;) {
    if (!readdir(d)) {
      closedir(d);
      break;
    }
    ++n;
  }
  return n;
}
}  // namespace

TEST(PeerSelf, RepeatedSessionsReleaseSocketsAndThreads) {
  {
    Pair warmup;  // process-wide pieces start once
    warmup.Open(1);
    ASSERT_TRUE(WaitUntil([&] { return warmup.AllOpen(1); }, 20s));
  }
  auto files = [] { return CountEntries("/proc/self/fd"); };
  auto threads = [] { return CountEntries("/proc/self/task"); };
  // The warm-up connections finish on their threads: wait until that settles.
  size_t last = threads();
  // Settled means two thread counts taken 200 ms apart are equal. The result is not used: after
  // five seconds the baseline is taken anyway.
  WaitUntil(
      [&] {
        std::this_thread::sleep_for(200ms);
        size_t now = threads();
        bool settled = now == last;
        last = now;
        return settled;
      },
      5s);
  size_t baselineFiles = files();
  size_t baselineThreads = threads();
  // Each Pair is destroyed at the end of its round, so by the check below all eight sessions have
  // been let go.
  for (int i = 0; i < 8; ++i) {
    Pair p;
    p.Open(3);
    ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(3); }, 20s)) << i;
    p.aChannels[0]->send(std::string("x"));
    if (i % 2) p.a.close();  // closed explicitly or only destroyed
  }
  // Connections finish on their own threads after they are let go.
  EXPECT_TRUE(WaitUntil([&] { return files() <= baselineFiles && threads() <= baselineThreads; }, 10s))
      << files() << " files and " << threads() << " threads, " << baselineFiles << " and " << baselineThreads
      << " before";
}

TEST(PeerSelf, WrongFingerprintFailsTheConnection) {
  Pair p(false);
  // The answer reaches the offerer with somebody else's fingerprint.
  p.a.onLocalDescription([&](rtc::Description d) { p.b.setRemoteDescription(d); });
  p.b.onLocalDescription([&](rtc::Description d) {
    std::string sdp = d.sdp();
    // 22 is the length of the searched text, so pos is the first hex digit of the fingerprint.
    auto pos = sdp.find("a=fingerprint:sha-256 ") + 22;
    // The digit always changes and stays valid hex: "23:D7" becomes "A3:D7", and a leading A
    // becomes B. The description therefore still parses, and the mismatch is left for the
    // connection to find.
    sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
    p.a.setRemoteDescription(rtc::Description(sdp, d.type()));
  });
  // Candidates pass unaltered in both directions, so the fingerprint is the only thing wrong.
  p.a.onLocalCandidate([&](rtc::Candidate c) { p.b.addRemoteCandidate(c); });
  p.b.onLocalCandidate([&](rtc::Candidate c) { p.a.addRemoteCandidate(c); });
  p.Open(1);
  ASSERT_TRUE(WaitUntil([&] { return p.aState == kFailed; }, 20s)) << p.aState;
  EXPECT_FALSE(p.aChannels[0]->isOpen());
}

TEST(PeerSelf, ClosingOneSideIsReportedOnTheOther) {
  Pair p;
  p.Open();
  ASSERT_TRUE(WaitUntil([&] { return p.AllOpen(); }, 20s));
  Inbox atB;
  atB.Attach(*p.B("c0"));
  p.a.close();
  // The new state is reported through the callback, so it is waited for and not read straight
  // after close().
  ASSERT_TRUE(WaitUntil([&] { return p.aState == kClosed; }, 10s));
  for (auto& dc : p.aChannels) EXPECT_TRUE(WaitUntil([&] { return dc->isClosed(); }, 5s));
  EXPECT_THROW(p.aChannels[0]->send(std::string("x")), std::runtime_error);
  // Either state will do, since polling may first see b when it has already gone from one to the
  // other.
  ASSERT_TRUE(WaitUntil([&] { return p.bState == kDisconnected || p.bState == kFailed; }, 30s)) << p.bState;
  EXPECT_TRUE(WaitUntil([&] { return atB.closed.load(); }, 5s));
}

TEST(PeerSelf, RemoteInputErrorsAreReportedAtTheCall) {
  Pair p(false);
  std::vector<std::string> bad = {"", "v=0\r\n", "garbage"};
  // The exception comes from building the Description, so setRemoteDescription is not even entered
  // and p.a keeps its state for the checks that follow. The candidate below works the same way.
  for (auto& text : bad) EXPECT_THROW(p.a.setRemoteDescription(rtc::Description(text, "offer")), std::invalid_argument);
  EXPECT_THROW(p.a.addRemoteCandidate(rtc::Candidate("candidate:1", "0")), std::invalid_argument);
  // An answer without an offer does not fit the state.
  EXPECT_THROW(p.a.setRemoteDescription(rtc::Description(kNodeOffer, "answer")), std::logic_error);
  // Candidates before any description, and names that cannot be resolved, are no error.
  p.b.addRemoteCandidate(rtc::Candidate("candidate:3 1 udp 2113937151 5d1f0b0e.local 54291 typ host", "0"));
  p.b.addRemoteCandidate(rtc::Candidate("candidate:4 1 tcp 2113937151 127.0.0.1 9 typ host tcptype active", "0"));
  p.b.setRemoteDescription(rtc::Description(kNodeOffer, "offer"));
  // The same text was accepted one line earlier, so it is the state, with an offer already
  // applied, that makes this call fail.
  EXPECT_THROW(p.b.setRemoteDescription(rtc::Description(kNodeOffer, "offer")), std::logic_error);
  ASSERT_TRUE(WaitUntil([&] { return p.b.localDescription().has_value(); }, 5s));
  EXPECT_EQ(p.b.localDescription()->type(), rtc::Description::Type::Answer);
  auto answer = rtc::impl::ParseSdp(p.b.localDescription()->sdp());
  // The offer says actpass and leaves the choice to the answerer, which picks active and so
  // becomes the DTLS client. The parity of channel ids relies on this.
  EXPECT_EQ(answer.setup, rtc::impl::SetupRole::Active);
  p.b.addRemoteCandidate(rtc::Candidate("a=candidate:1 1 UDP 2114977791 127.0.0.1 9 typ host", "0"));
}

TEST(PeerSelf, NoCallbackAfterResetAndSafeDestructionDuringCallbacks) {
  // Messages flow while the receiving side resets its callbacks: nothing is
  // delivered after the reset returns.
  auto p = std::make_unique<Pair>();
  p->Open(1);
  ASSERT_TRUE(WaitUntil([&] { return p->AllOpen(1); }, 20s));
  auto dc = p->B("c0");
  std::atomic<bool> resetDone{false};
  std::atomic<int> late{0}, seen{0};
  dc->onMessage([&](rtc::message_variant) {
    if (resetDone) ++late;
    ++seen;
    // Slows the receiver down so that messages are still waiting when the callbacks are reset.
    std::this_thread::sleep_for(1ms);
  });
  std::thread sender([&] {
    for (int n = 0; n < 200 && p->aChannels[0]->isOpen(); ++n) p->aChannels[0]->send(std::to_string(n));
  });
  // Makes sure delivery is under way; a reset before the first message would prove little.
  ASSERT_TRUE(WaitUntil([&] { return seen > 5; }, 10s));
  dc->resetCallbacks();
  // Set only after resetCallbacks has returned, so any callback that sees it true came too late.
  resetDone = true;
  sender.join();
  // With the sender joined, this gives the last messages time to arrive and be counted if they
  // were still delivered.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late, 0);

  // Destroying both connections while the sender still pushes and
  // callbacks run on the library threads.
  dc->onMessage([&](rtc::message_variant) { std::this_thread::sleep_for(1ms); });
  std::atomic<bool> stop{false};
  // An own reference keeps the channel object alive after p is gone. The pusher must use this and
  // not p.
  auto channel = p->aChannels[0];
  std::thread pusher([&] {
    for (int n = 0; n < 100000 && !stop; ++n) {
      try {
        channel->send(std::string(100, 'x'));
      } catch (const std::runtime_error&) {
        break;  // closed under us: expected
      }
    }
  });
  std::this_thread::sleep_for(50ms);
  p.reset();
  // Ends the pusher if no send has thrown by now.
  stop = true;
  pusher.join();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Kept across the cleanup so that the exit code is that of the tests.
  int result = RUN_ALL_TESTS();
  rtc::Cleanup().wait();
  return result;
}

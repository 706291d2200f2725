#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/ctrl_router.h"
#include "common/fingerprint_code.h"
#include "session/ice_url.h"
#include "session/relay_crypto.h"

namespace {

const char* kFpA = "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const char* kFpB = "a=fingerprint:sha-256 10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE";

std::string Sdp(const std::string& fingerprintLine) {
  return "v=0\r\no=rtc 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + fingerprintLine +
         "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
}

TEST(FingerprintCode, SymmetricAndCaseInsensitive) {
  std::string a = Sdp(kFpA), b = Sdp(kFpB);
  std::string code = FingerprintCode(a, b);
  ASSERT_EQ(code.size(), 7u);
  EXPECT_EQ(code[3], ' ');
  EXPECT_EQ(code, FingerprintCode(b, a));

  std::string lower = kFpA;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  lower.replace(0, 14, "A=FINGERPRINT:");  // prefix compared ignoring case
  // Leading blanks, LF-only endings and trailing CR/space still count.
  std::string odd = "v=0\n  " + lower + " \r\t\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
  EXPECT_EQ(FingerprintCode(odd, b), code);
}

TEST(FingerprintCode, KnownDigest) {
  // SHA-256("sha-256 X\nsha-256 Y") starts 87fbf35a; 0x87fbf35a mod 10^6 = 435994.
  EXPECT_EQ(FingerprintCode(Sdp("a=fingerprint:sha-256 x"), Sdp("a=fingerprint:SHA-256 Y")), "435 994");
}

TEST(FingerprintCode, PlaceholderWhenFewerThanTwoDistinct) {
  EXPECT_EQ(FingerprintCode(Sdp(kFpA), Sdp(kFpA)), "------");
  EXPECT_EQ(FingerprintCode(Sdp(kFpA), "v=0\r\n"), "------");
  EXPECT_EQ(FingerprintCode(Sdp("a=fingerprint:sha-256"), Sdp(kFpB)), "------");  // no value
  EXPECT_EQ(FingerprintCode("", ""), "------");
}

// The same vectors as the console's unit test, which holds the console and
// the Node test technicians to them: three implementations, one definition.
constexpr const char* kVecFpA =
    "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3A:5F:E6:F2:6D:0B:87:31:E0:7C:9E:4F";
constexpr const char* kVecFpB =
    "E2:12:1A:90:22:7B:6D:3A:05:66:2C:9B:5D:84:61:3F:10:AA:00:E1:77:C3:09:DE:45:61:1F:02:B7:8A:33:C5";
constexpr const char* kNonceOnes = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";   // 32 x 0x01
constexpr const char* kNonceTwos = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";   // 32 x 0x02

TEST(CommittedCode, KnownVectors) {
  CodeNonce ones;
  ones.fill(1);
  EXPECT_EQ(CodeNonceText(ones), kNonceOnes);
  EXPECT_EQ(CodeCommitText(ones), "S0WiOtUuwXSc9P3msWnBw+qpCzcKnzjre2GV7MfeNks=");
  EXPECT_TRUE(CodeCommitMatches(CodeCommitText(ones), kNonceOnes));
  const DtlsFingerprints fps{kVecFpB, kVecFpA};
  EXPECT_EQ(CommittedCode(fps, ones, kNonceTwos), "685 904");
  // No (or a malformed) technician nonce counts as 32 zero bytes.
  EXPECT_EQ(CommittedCode(fps, ones, ""), "123 285");
  EXPECT_EQ(CommittedCode(fps, ones, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgJ="), "123 285");
  // The server's record from the descriptions gives the same.
  EXPECT_EQ(CommittedCode(Sdp(std::string("a=fingerprint:sha-256 ") + kVecFpA),
                          Sdp(std::string("a=fingerprint:SHA-256 ") + kVecFpB), kNonceOnes, kNonceTwos),
            "685 904");
  EXPECT_EQ(RelayKeyCommitText("BAMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="),
            "vpAi6vXLsNoZocX6LgbYP1mBfFfCk1TzazhVVEmGjPU=");
}

TEST(CommittedCode, RefusesWhatCannotBeTheAgentsOwn) {
  CodeNonce ones;
  ones.fill(1);
  const std::string commit = CodeCommitText(ones);
  struct {
    const char* what;
    std::string commit, nonce;
  } refused[] = {
      {"another nonce", commit, kNonceTwos},
      {"no nonce", commit, ""},
      {"the commitment as the nonce", commit, commit},
      {"a non-canonical pad", commit, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF="},
      {"a line break", commit, std::string(kNonceOnes).insert(20, "\n")},
      {"33 bytes", commit, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"},
      {"no commitment", "", kNonceOnes},
      {"a shortened commitment", commit.substr(0, 43), kNonceOnes},
  };
  for (const auto& c : refused) EXPECT_FALSE(CodeCommitMatches(c.commit, c.nonce)) << c.what;
  // More than one fingerprint in a description, or a malformed agent nonce:
  // no code for the record.
  const std::string two = Sdp(kFpA) + "a=fingerprint:sha-256 11:22\r\n";
  EXPECT_EQ(CommittedCode(two, Sdp(kFpB), kNonceOnes, kNonceTwos), "------");
  EXPECT_EQ(CommittedCode(Sdp(kFpA), Sdp(kFpB), "", kNonceTwos), "------");
  EXPECT_EQ(CommittedCode(Sdp(kFpA), Sdp(kFpA), kNonceOnes, kNonceTwos), "------");
}

struct IceCase {
  const char* url;
  const char* user;
  bool present;
  const char* host;
  int port;
  bool turn;
};

TEST(IceUrl, Table) {
  const IceCase cases[] = {
      {"stun:stun.example.org:19302", "", true, "stun.example.org", 19302, false},
      {"stun:stun.example.org", "", true, "stun.example.org", 3478, false},
      {"turn:turn.example.org:3479", "u", true, "turn.example.org", 3479, true},
      {"turn:turn.example.org?transport=udp", "u", true, "turn.example.org", 3478, true},
      {"turn:turn.example.org:3478?transport=tcp", "u", false, "", 0, false},
      {"turns:turn.example.org:5349", "u", false, "", 0, false},
      {"turn:turn.example.org", "", false, "", 0, false},
      {"stun:", "", false, "", 0, false},
      {"nocolon", "", false, "", 0, false},
      {"http:host:80", "", false, "", 0, false},
      {"stun:[::1]:3478", "", true, "[::1]:3478", 3478, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    IceServerSpec spec{{c.url}, c.user, "secret"};
    auto server = ParseIceUrl(c.url, spec);
    ASSERT_EQ(server.has_value(), c.present);
    if (!server) continue;
    EXPECT_EQ(server->hostname, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->type == rtc::IceServer::Type::Turn, c.turn);
    if (c.turn) {
      EXPECT_EQ(server->username, c.user);
      EXPECT_EQ(server->password, "secret");
    }
  }
}

TEST(IceUrl, BadPortSkipsOnlyThatUrl) {
  EXPECT_ANY_THROW(ParseIceUrl("stun:host:abc", IceServerSpec{}));
  EXPECT_ANY_THROW(ParseIceUrl("stun:host:99999999999", IceServerSpec{}));
  std::vector<IceServerSpec> specs = {{{"stun:a:abc", "stun:b:1000"}, "", ""}, {{"stun:c"}, "", ""}};
  auto servers = BuildIceServers(specs);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].hostname, "b");
  EXPECT_EQ(servers[1].hostname, "c");
}

TEST(CtrlRouter, FastPathNeedsTheExactCompactMarker) {
  for (const char* kind : {"mm", "md", "mu", "wh", "kd", "ku"})
    EXPECT_TRUE(IsInputMessage(std::string(R"({"t":")") + kind + R"(","x":1})")) << kind;
  EXPECT_FALSE(IsInputMessage(R"({"t": "mm","x":1})"));
  EXPECT_FALSE(IsInputMessage(R"({"t":"ack","id":1})"));
  // A marker anywhere counts, also after another "t"; a kind must be closed.
  EXPECT_TRUE(IsInputMessage(R"({"t":"t":"kd"})"));
  EXPECT_FALSE(IsInputMessage(R"({"t":"mm)"));
  EXPECT_FALSE(IsInputMessage(R"({"t":"mmm"})"));
}

struct CtrlCase {
  const char* text;
  CtrlCommand::Kind kind;
  long long value;
};

TEST(CtrlRouter, DispatchTable) {
  using K = CtrlCommand::Kind;
  const CtrlCase cases[] = {
      {R"({"t":"ack","id":7})", K::Ack, 7},
      {R"({"t":"ack","id":-1})", K::None, 0},
      {R"({"t":"ack","id":1.5})", K::None, 0},
      {R"({"t":"ack","id":"3"})", K::None, 0},
      {R"({"t":"monitor","i":-1})", K::Monitor, -1},
      {R"({"t":"monitor","i":15})", K::Monitor, 15},
      {R"({"t":"monitor","i":16})", K::Dropped, 0},
      {R"({"t":"monitor","i":-2})", K::Dropped, 0},
      {R"({"t":"monitor","i":"1"})", K::None, 0},
      {R"({"t":"quality","q":2})", K::Quality, 2},
      {R"({"t":"quality","q":3})", K::Dropped, 0},
      {R"({"t":"clip","text":"say \"ack\" now"})", K::Clip, 0},
      {R"({"t":"clip","text":5})", K::Dropped, 0},
      {R"({"t": "mm","x":1})", K::None, 0},
      {R"(["ack"])", K::None, 0},
      {R"(not json "quality")", K::None, 0},
      // Values beyond 32 bits are out of range, never wrapped.
      {R"({"t":"monitor","i":4294967295})", K::Dropped, 0},
      {R"({"t":"monitor","i":18446744073709551615})", K::Dropped, 0},
      {R"({"t":"monitor","i":-4294967297})", K::Dropped, 0},
      {R"({"t":"quality","q":4294967298})", K::Dropped, 0},
      {R"({"t":"ack","id":4294967297})", K::Dropped, 0},
      {R"({"t":"ack","id":4294967295})", K::Ack, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CtrlCommand cmd = ParseCtrlCommand(c.text);
    EXPECT_EQ(cmd.kind, c.kind);
    if (c.kind == K::Ack) {
      EXPECT_EQ(cmd.ackId, static_cast<uint32_t>(c.value));
    }
    if (c.kind == K::Monitor) {
      EXPECT_EQ(cmd.monitor, c.value);
    }
    if (c.kind == K::Quality) {
      EXPECT_EQ(cmd.quality, c.value);
    }
  }
  EXPECT_EQ(ParseCtrlCommand(R"({"t":"clip","text":"say \"ack\" now"})").clipText, "say \"ack\" now");
}

// The router hands each message to exactly one consumer, typed; input goes
// raw to the injector, and a held-back input raises the notice once per message.
TEST(CtrlRouter, RoutesEachMessageToOneConsumer) {
  std::vector<std::string> got;
  bool holdBack = false;
  CtrlConsumers to;
  to.input = [&](std::string_view t) {
    got.push_back("input " + std::string(t));
    return holdBack;
  };
  to.inputHeldBack = [&] { got.push_back("held"); };
  to.ack = [&](uint32_t id) { got.push_back("ack " + std::to_string(id)); };
  to.monitor = [&](int32_t i) { got.push_back("monitor " + std::to_string(i)); };
  to.quality = [&](int32_t q) { got.push_back("quality " + std::to_string(q)); };
  to.clip = [&](std::string t) { got.push_back("clip " + t); };
  CtrlRouter router(std::move(to));

  router.Route(R"({"t":"mm","x":0.5,"y":0.5})");
  holdBack = true;
  router.Route(R"({"t":"kd","vk":65})");
  router.Route(R"({"t":"ack","id":9})");
  router.Route(R"({"t":"monitor","i":16})");  // out of range: nobody
  router.Route(R"({"t":"quality","q":0})");
  router.Route(R"({"t":"clip","ack":1,"monitor":2,"quality":3,"text":"hi"})");
  router.Route(R"({"t":"other"})");
  const std::vector<std::string> want = {R"(input {"t":"mm","x":0.5,"y":0.5})", R"(input {"t":"kd","vk":65})",
                                         "held", "ack 9", "quality 0", "clip hi"};
  EXPECT_EQ(got, want);

  CtrlRouter empty({});
  empty.Route(R"({"t":"ack","id":1})");
  empty.Route(R"({"t":"mm","x":0,"y":0})");
}

}  // namespace

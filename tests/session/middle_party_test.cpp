// A party in the middle of the signalling, with our own peers on both legs:
// the agent's own session and relay on one side, a technician written from
// docs/technician-protocol.md on the other. Whether it relays, replaces,
// replays or searches, it reaches equal codes only by the one-in-a-million
// chance every six-digit code leaves; a plain relay of both legs still
// gives equal codes.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "rtc/peerconnection.hpp"
#include "common/fingerprint_code.h"
#include "session/relay_crypto.h"
#include "session/relay_transport.h"
#include "session/rtc_session.h"
#include "support/private_log.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// How many candidates a searching middle party tries in a test.
constexpr int kSearch = 100000;

std::string AsText(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- relay

// The agent's own relay transport; frames it sends are kept.
struct RelayAgent {
  std::vector<std::vector<std::byte>> frames;
  RelayTransport relay{RelayHandlers{}};
  std::string commit = relay.Begin([this](const std::vector<std::byte>& f) {
    frames.push_back(f);
    return true;
  });
};

// A technician: answers the commitment with a fresh key, and takes the
// revealed key only when it opens the commitment.
struct RelayTech {
  RelayCrypto crypto;
  std::string commit;
  std::string Answer(const std::string& c) {
    commit = c;
    EXPECT_TRUE(crypto.GenerateKeyPair());
    return crypto.PublicKeyText();
  }
  bool Reveal(const std::string& key) {
    return RelayKeyMatchesCommit(commit, key) && crypto.DeriveKeys(key, RelayRole::Technician);
  }
};

// The relay SAS of two key texts, as the technician's side computes it.
std::string SasOf(const uint8_t* agentKey, const uint8_t* techKey) {
  auto view = [](const uint8_t* p) { return std::string_view(reinterpret_cast<const char*>(p), 65); };
  Sha256Digest h, d;
  EXPECT_TRUE(Sha256({view(agentKey), view(techKey)}, h));
  EXPECT_TRUE(Sha256({"Tandriel relay SAS", std::string_view(reinterpret_cast<const char*>(h.data()), h.size())}, d));
  return SixDigitCode(d);
}

TEST(MiddleParty, RelayPlainForwardingGivesEqualCodesAndWorkingFrames) {
  PrivateLog log;
  RelayAgent agent;
  RelayTech tech;
  ASSERT_EQ(agent.commit.size(), 44u);
  const std::string techKey = tech.Answer(agent.commit);
  const std::string agentKey = agent.relay.KeyText();
  ASSERT_TRUE(agent.relay.Accept(techKey));
  ASSERT_TRUE(tech.Reveal(agentKey));
  EXPECT_EQ(agent.relay.Sas(), tech.crypto.Sas());
  uint8_t a[65], t[65];
  ASSERT_TRUE(DecodeRelayKeyText(agentKey, a) && DecodeRelayKeyText(techKey, t));
  EXPECT_EQ(SasOf(a, t), tech.crypto.Sas());

  const std::string text = R"({"t":"screen"})";
  ASSERT_TRUE(agent.relay.Send(RelayChannel::Ctrl, {reinterpret_cast<const std::byte*>(text.data()), text.size()}));
  ASSERT_EQ(agent.frames.size(), 1u);
  uint8_t channel = 0;
  std::vector<std::byte> payload;
  ASSERT_TRUE(tech.crypto.Open(agent.frames[0], channel, payload));
  EXPECT_EQ(AsText(payload), text);
}

TEST(MiddleParty, RelayReplacedKeysGiveDifferentCodes) {
  PrivateLog log;
  RelayAgent agent;
  RelayTech tech;
  // Its own key pair on each leg, committed to properly towards the technician.
  RelayCrypto toTech, toAgent;
  ASSERT_TRUE(toTech.GenerateKeyPair() && toAgent.GenerateKeyPair());
  const std::string techKey = tech.Answer(toTech.CommitmentText());
  ASSERT_TRUE(agent.relay.Accept(toAgent.PublicKeyText()));
  const std::string agentKey = agent.relay.KeyText();
  ASSERT_TRUE(toAgent.DeriveKeys(agentKey, RelayRole::Technician));
  ASSERT_TRUE(tech.Reveal(toTech.PublicKeyText()));
  ASSERT_TRUE(toTech.DeriveKeys(techKey, RelayRole::Agent));
  // Both legs work for the middle party, and the two screens disagree.
  EXPECT_EQ(agent.relay.Sas(), toAgent.Sas());
  EXPECT_EQ(tech.crypto.Sas(), toTech.Sas());
  EXPECT_NE(agent.relay.Sas(), tech.crypto.Sas());
}

TEST(MiddleParty, RelayReplayedCommitmentsAndKeysDoNotMatch) {
  PrivateLog log;
  // An earlier session the middle party recorded whole.
  RelayAgent earlier;
  const std::string earlierKey = earlier.relay.KeyText();

  RelayAgent agent;
  // The agent's commitment with the earlier key: refused.
  RelayTech forwarded;
  forwarded.Answer(agent.commit);
  EXPECT_FALSE(forwarded.Reveal(earlierKey));
  // The earlier commitment and key together: taken, but the technician's
  // code is one the agent never shows.
  RelayTech replayed;
  const std::string techKey = replayed.Answer(earlier.commit);
  ASSERT_TRUE(agent.relay.Accept(techKey));
  ASSERT_TRUE(replayed.Reveal(earlierKey));
  EXPECT_NE(agent.relay.Sas(), replayed.crypto.Sas());
}

TEST(MiddleParty, RelaySearchFindsNoKeyThatOpensTheCommitment) {
  PrivateLog log;
  RelayAgent agent;
  RelayTech tech;
  // The middle party forwards the agent's commitment (its only way to keep
  // the agent's key on the technician's leg) and answers the agent with a
  // key of its own before it can know the agent's.
  const std::string techKey = tech.Answer(agent.commit);
  RelayCrypto toAgent;
  ASSERT_TRUE(toAgent.GenerateKeyPair());
  ASSERT_TRUE(agent.relay.Accept(toAgent.PublicKeyText()));
  const std::string target = agent.relay.Sas();

  // Now it knows the agent's code and searches for a key to reveal to the
  // technician that gives the same one.
  uint8_t t[65];
  ASSERT_TRUE(DecodeRelayKeyText(techKey, t));
  int wouldMatch = 0, opens = 0;
  uint8_t candidate[65];
  for (int i = 0; i < kSearch; ++i) {
    candidate[0] = 0x04;
    ASSERT_EQ(RAND_bytes(candidate + 1, 64), 1);
    if (SasOf(candidate, t) == target) ++wouldMatch;
    if (RelayKeyMatchesCommit(agent.commit, Base64Text(candidate, sizeof candidate))) ++opens;
  }
  // Codes that would match turn up about once in 10^6 tries; none of them
  // (nor any other candidate) is a key the technician takes.
  EXPECT_EQ(opens, 0);
  std::printf("relay search: %d of %d candidates would have matched the agent's code; none opens the commitment\n",
              wouldMatch, kSearch);
  EXPECT_NE(target, tech.crypto.Sas());
}

// ---- direct

// The agent's own session, offering on loopback.
struct DirectAgent {
  std::mutex m;
  std::string offer;
  std::shared_ptr<RtcSession> session;
  DirectAgent() {
    RtcSessionCallbacks cb;
    cb.onLocalDescription = [this](const std::string& sdp) {
      std::lock_guard l(m);
      offer = sdp;
    };
    session = std::make_shared<RtcSession>(std::move(cb), RtcSessionOptions{"127.0.0.1"});
    EXPECT_TRUE(session->Start({}));
    EXPECT_TRUE(WaitUntil([&] { std::lock_guard l(m); return !offer.empty(); }, 10s));
  }
  std::string Offer() {
    std::lock_guard l(m);
    return offer;
  }
};

// A peer connection of our rtc library that offers or answers.
struct Peer {
  std::mutex m;
  std::string description;
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<rtc::PeerConnection> pc;
  Peer() {
    rtc::Configuration c;
    c.bindAddress = "127.0.0.1";
    pc = std::make_shared<rtc::PeerConnection>(c);
    pc->onLocalDescription([this](rtc::Description d) {
      std::lock_guard l(m);
      description = d.sdp();
    });
  }
  ~Peer() {
    pc->resetCallbacks();
    pc->close();
  }
  std::string Wait() {
    EXPECT_TRUE(WaitUntil([&] { std::lock_guard l(m); return !description.empty(); }, 10s));
    std::lock_guard l(m);
    return description;
  }
  std::string MakeOffer() {
    channel = pc->createDataChannel("ctrl");
    return Wait();
  }
  std::string AnswerTo(const std::string& offer) {
    pc->setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer));
    return Wait();
  }
};

// A technician: answers with its own nonce and shows a code only for a
// nonce that opens the offer's commitment.
struct DirectTech {
  Peer peer;
  CodeNonce nonce{};
  std::string commit, answer;
  DirectTech() { EXPECT_TRUE(MakeCodeNonce(nonce)); }
  void Answer(const std::string& offer, const std::string& c) {
    commit = c;
    answer = peer.AnswerTo(offer);
  }
  std::string NonceText() const { return CodeNonceText(nonce); }
  std::string CodeFor(const std::string& revealed) const {
    if (!CodeCommitMatches(commit, revealed)) return "------";
    return CommittedCode(DtlsFingerprints{peer.pc->localFingerprint(), peer.pc->remoteFingerprint()},
                         *DecodeCodeNonce(revealed), NonceText());
  }
};

class DirectMiddle : public ::testing::Test {
 protected:
  PrivateLog log;
  DirectAgent agent;
  DirectTech tech;
  Peer toAgent, toTech;  // the middle party's own two legs
};

TEST_F(DirectMiddle, PlainForwardingGivesEqualCodes) {
  tech.Answer(agent.Offer(), agent.session->CodeCommitment());
  EXPECT_EQ(agent.session->CodeNonceReveal(), "");  // nothing to reveal before the answer
  ASSERT_TRUE(agent.session->SetRemoteAnswer(tech.answer, tech.NonceText()));
  const std::string code = agent.session->VerificationCode();
  EXPECT_NE(code, "------");
  EXPECT_EQ(tech.CodeFor(agent.session->CodeNonceReveal()), code);
  // The server's record from the same messages.
  EXPECT_EQ(CommittedCode(agent.Offer(), tech.answer, agent.session->CodeNonceReveal(), tech.NonceText()), code);
}

TEST_F(DirectMiddle, ReplacedCertificatesGiveDifferentCodes) {
  const std::string commit = agent.session->CodeCommitment();
  // Its own description on each leg; the agent's commitment and, later, its
  // nonce passed on to the technician (the best it can do with them).
  tech.Answer(toTech.MakeOffer(), commit);
  const std::string answer = toAgent.AnswerTo(agent.Offer());
  ASSERT_TRUE(agent.session->SetRemoteAnswer(answer, tech.NonceText()));
  const std::string reveal = agent.session->CodeNonceReveal();
  const std::string techCode = tech.CodeFor(reveal);
  EXPECT_NE(techCode, "------");
  EXPECT_NE(techCode, agent.session->VerificationCode());
  // With its own commitment and nonce towards the technician: no better.
  DirectTech other;
  CodeNonce own;
  ASSERT_TRUE(MakeCodeNonce(own));
  other.Answer(toTech.Wait(), CodeCommitText(own));
  EXPECT_NE(other.CodeFor(CodeNonceText(own)), agent.session->VerificationCode());
}

TEST_F(DirectMiddle, ReplayedCommitmentsAndNoncesDoNotMatch) {
  // An earlier session it recorded whole: the offer, its commitment and nonce.
  DirectAgent earlier;
  DirectTech earlierTech;
  earlierTech.Answer(earlier.Offer(), earlier.session->CodeCommitment());
  ASSERT_TRUE(earlier.session->SetRemoteAnswer(earlierTech.answer, earlierTech.NonceText()));
  const std::string earlierNonce = earlier.session->CodeNonceReveal();

  // Today's commitment with the earlier nonce: no code at all.
  tech.Answer(agent.Offer(), agent.session->CodeCommitment());
  EXPECT_EQ(tech.CodeFor(earlierNonce), "------");
  // The earlier offer's commitment and nonce, replayed whole: a code that is
  // not the agent's.
  DirectTech replayed;
  replayed.Answer(toTech.MakeOffer(), earlier.session->CodeCommitment());
  ASSERT_TRUE(agent.session->SetRemoteAnswer(toAgent.AnswerTo(agent.Offer()), replayed.NonceText()));
  EXPECT_NE(replayed.CodeFor(earlierNonce), "------");
  EXPECT_NE(replayed.CodeFor(earlierNonce), agent.session->VerificationCode());
}

TEST_F(DirectMiddle, SearchFindsNoNonceThatOpensTheCommitment) {
  // The agent's leg first: the middle party must answer before the reveal.
  const std::string commit = agent.session->CodeCommitment();
  ASSERT_TRUE(agent.session->SetRemoteAnswer(toAgent.AnswerTo(agent.Offer()), CodeNonceText(CodeNonce{})));
  const std::string target = agent.session->VerificationCode();
  // Knowing the agent's code, it searches for a nonce to reveal to the
  // technician, who holds the agent's commitment.
  tech.Answer(toTech.MakeOffer(), commit);
  const DtlsFingerprints techView{tech.peer.pc->localFingerprint(), tech.peer.pc->remoteFingerprint()};
  int wouldMatch = 0, opens = 0;
  CodeNonce candidate;
  for (int i = 0; i < kSearch; ++i) {
    ASSERT_TRUE(MakeCodeNonce(candidate));
    if (CommittedCode(techView, candidate, tech.NonceText()) == target) ++wouldMatch;
    if (CodeCommitMatches(commit, CodeNonceText(candidate))) ++opens;
  }
  EXPECT_EQ(opens, 0);
  std::printf("direct search: %d of %d nonces would have matched the agent's code; none opens the commitment\n",
              wouldMatch, kSearch);
  // And the real nonce gives the technician a code of its own.
  EXPECT_NE(tech.CodeFor(agent.session->CodeNonceReveal()), target);
}

}  // namespace

// Our connection against hostile peers and a party in the middle: the
// verification code, channel floods, message assembly.
#include <fstream>

#include "rtc/peer_helpers.hpp"
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rtc/dtls_transport.hpp"
#include "rtc/log.hpp"
#include "rtc/sctp_reassembly.hpp"
#include "common/fingerprint_code.h"
#include "support/child_process.h"

using namespace peertest;

namespace {

constexpr int kConnected = static_cast<int>(rtc::PeerConnection::State::Connected);

// The offset 22 is the length of "a=fingerprint:sha-256 ", so the result runs from the first hex
// digit up to the carriage return. The description must contain that line: a failed find is not
// checked here.
std::string FingerprintOf(const std::string& sdp) {
  auto pos = sdp.find("a=fingerprint:sha-256 ") + 22;
  return sdp.substr(pos, sdp.find('\r', pos) - pos);
}

// What a middle party sends on: its own description, plus the real peer's
// fingerprint at session level while its own moves into the media section.
std::string Doctor(const std::string& own, const std::string& realFingerprint) {
  // Rebuilt byte for byte as it stands in the description, because the erase below finds it by
  // exact text and throws std::out_of_range when nothing matches.
  std::string ownLine = "a=fingerprint:sha-256 " + FingerprintOf(own) + "\r\n";
  std::string sdp = own;
  sdp.erase(sdp.find(ownLine), ownLine.size());
  // Text before "m=application" is session level and text before "a=mid:" is already inside the
  // media section. The own line has to be erased first, or the result would carry it at both
  // levels.
  sdp.insert(sdp.find("m=application"), "a=fingerprint:sha-256 " + realFingerprint + "\r\n");
  sdp.insert(sdp.find("a=mid:"), ownLine);
  return sdp;
}

}  // namespace

TEST(PeerHostile, MiddlePartyCannotShowMatchingCodes) {
  // Agent <-> middle (leg 1) and middle <-> technician (leg 2).
  rtc::PeerConnection agent{LoopbackConfig()}, middleAnswer{LoopbackConfig()};
  // The middle party needs one connection per leg: middleAnswer answers the agent, middleOffer
  // offers to the technician. Each end therefore sees the fingerprint of a different connection.
  rtc::PeerConnection middleOffer{LoopbackConfig()}, tech{LoopbackConfig()};
  // Guards the four descriptions below, which the library's callbacks write while the test body
  // polls them.
  std::mutex m;
  std::optional<rtc::Description> agentOffer, middleOwnOffer, middleOwnAnswer, techAnswer;
  agent.onLocalCandidate([&](rtc::Candidate c) { middleAnswer.addRemoteCandidate(c); });
  middleAnswer.onLocalCandidate([&](rtc::Candidate c) { agent.addRemoteCandidate(c); });
  middleOffer.onLocalCandidate([&](rtc::Candidate c) { tech.addRemoteCandidate(c); });
  tech.onLocalCandidate([&](rtc::Candidate c) { middleOffer.addRemoteCandidate(c); });
  agent.onLocalDescription([&](rtc::Description d) { std::lock_guard l(m); agentOffer = d; });
  middleOffer.onLocalDescription([&](rtc::Description d) { std::lock_guard l(m); middleOwnOffer = d; });
  // Creating a channel is what makes a connection produce its offer, so the handlers above have to
  // be in place by now.
  auto ch1 = agent.createDataChannel("ctrl");
  auto ch2 = middleOffer.createDataChannel("ctrl");
  // Takes the optional by reference and locks for each poll only, so the callback can store the
  // description between two polls.
  auto have = [&](auto& d) { return WaitUntil([&] { std::lock_guard l(m); return d.has_value(); }, 10s); };
  ASSERT_TRUE(have(agentOffer));
  ASSERT_TRUE(have(middleOwnOffer));

  // The doctored offer names two fingerprints: the technician refuses it.
  std::string doctoredOffer = Doctor(middleOwnOffer->sdp(), FingerprintOf(agentOffer->sdp()));
  // The refusal must leave the technician's connection usable: the same object is given the
  // undoctored offer further down. The agent's connection is reused after its refused answer in
  // the same way.
  EXPECT_THROW(tech.setRemoteDescription(rtc::Description(doctoredOffer, "offer")), std::invalid_argument);
  EXPECT_EQ(FingerprintCode(doctoredOffer, ""), "------");

  // The same trick on the answer towards the agent.
  middleAnswer.onLocalDescription([&](rtc::Description d) { std::lock_guard l(m); middleOwnAnswer = d; });
  // This call produces the answer, so its handler is registered just before it.
  middleAnswer.setRemoteDescription(*agentOffer);
  ASSERT_TRUE(have(middleOwnAnswer));
  tech.onLocalDescription([&](rtc::Description d) { std::lock_guard l(m); techAnswer = d; });
  tech.setRemoteDescription(*middleOwnOffer);
  ASSERT_TRUE(have(techAnswer));
  // Doctoring the answer takes the technician's real fingerprint, which is why leg 2 has to be
  // answered before leg 1 can be completed.
  std::string doctoredAnswer = Doctor(middleOwnAnswer->sdp(), FingerprintOf(techAnswer->sdp()));
  EXPECT_THROW(agent.setRemoteDescription(rtc::Description(doctoredAnswer, "answer")), std::invalid_argument);

  // Undoctored, both legs connect, and the two ends show different codes.
  agent.setRemoteDescription(*middleOwnAnswer);
  middleOffer.setRemoteDescription(*techAnswer);
  ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(agent.state()) == kConnected &&
                                     static_cast<int>(tech.state()) == kConnected; }, 20s));
  // Each code is computed from the pair of fingerprints that end reports for its own connection:
  // agent with middleAnswer, tech with middleOffer. Further down, middleAnswer passes its remote
  // fingerprint first, which puts the agent's in front again, as here.
  std::string agentCode = FingerprintCode(DtlsFingerprints{agent.localFingerprint(), agent.remoteFingerprint()});
  std::string techCode = FingerprintCode(DtlsFingerprints{tech.localFingerprint(), tech.remoteFingerprint()});
  // Dashes on one side would also differ from a real code on the other, so the inequality alone
  // would not prove that the agent has a code to show.
  EXPECT_NE(agentCode, "------");
  EXPECT_NE(agentCode, techCode);
  // An honest pair agrees, and agrees with the descriptions' texts.
  EXPECT_EQ(agentCode, FingerprintCode(DtlsFingerprints{middleAnswer.remoteFingerprint(), middleAnswer.localFingerprint()}));
  EXPECT_EQ(agentCode, FingerprintCode(agentOffer->sdp(), middleOwnAnswer->sdp()));
}

// The victim offers "screen" and "ctrl" and reads only "ctrl", as the agent
// does. The peer opens 64 more channels and floods every channel it has.
// Either the victim takes no channels from the peer (the agent), or it takes
// them and never reads; both must stay bounded.
void FloodVictim(bool takesChannels) {
  rtc::PeerConnection victim{LoopbackConfig()}, peer{LoopbackConfig()};
  LinkPair(victim, peer);
  std::mutex m;
  std::vector<std::shared_ptr<rtc::DataChannel>> atPeer, atVictim;
  peer.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) { std::lock_guard l(m); atPeer.push_back(dc); });
  // The handler only stores the channels and attaches no reader to them, so whatever arrives on
  // them stays unread.
  if (takesChannels)
    victim.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) { std::lock_guard l(m); atVictim.push_back(dc); });
  auto screen = victim.createDataChannel("screen");
  auto ctrl = victim.createDataChannel("ctrl");
  Inbox ctrlInbox;
  // Only "ctrl" gets an inbox; "screen" is left without a reader on purpose.
  ctrlInbox.Attach(*ctrl);
  // Both channels must have reached the peer before the flood is set up, because atPeer[0] and
  // atPeer[1] are indexed below.
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(m); return atPeer.size() == 2 && ctrl->isOpen(); }, 20s));
  std::vector<std::shared_ptr<rtc::DataChannel>> hostile;
  for (int i = 0; i < 64; ++i) hostile.push_back(peer.createDataChannel("h" + std::to_string(i)));
  std::shared_ptr<rtc::DataChannel> peerCtrl;
  {
    std::lock_guard l(m);
    // The conditional picks the target of the assignment: for "ctrl" it is peerCtrl, for another
    // label the element is assigned to itself and nothing changes.
    for (auto& dc : atPeer) (dc->label() == "ctrl" ? peerCtrl : dc) = dc;  // the unread "screen" is flooded too
    // The two channels may arrive in either order, so the label decides. With this one, hostile
    // holds 64 + 1 = 65 channels; "ctrl" stays out, so that its inbox is still empty at the final
    // check.
    hostile.push_back(atPeer[0]->label() == "screen" ? atPeer[0] : atPeer[1]);
  }
  // Lets the channel openings settle, so that their cost falls into the baseline and not into the
  // growth measured later.
  std::this_thread::sleep_for(500ms);
  const long before = ResidentKiB();
  long peak = before;
  // 64 rounds of 64 KiB over 65 channels make 260 MiB at most, far above the growth allowed below,
  // so a victim that kept everything would show.
  const rtc::binary chunk(65536, std::byte{7});
  auto deadline = std::chrono::steady_clock::now() + 40s;
  size_t sent = 0;
  for (int round = 0; round < 64 && std::chrono::steady_clock::now() < deadline; ++round) {
    for (auto& dc : hostile) {
      // Both peers live in this process, so the sender's queue counts towards resident memory too.
      // Until the deadline a channel holds at most 256 + 64 = 320 KiB, about 20 MiB over 65
      // channels, which fits under the 40 MiB bound.
      while (dc->isOpen() && dc->bufferedAmount() > 256 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      // A channel can close between the isOpen check and the send, which then throws. That is an
      // expected outcome of the flood, and such a chunk is not added to sent.
      try {
        if (dc->isOpen()) {
          dc->send(chunk);
          sent += chunk.size();
        }
      } catch (const std::runtime_error&) {
      }
    }
    peak = std::max(peak, ResidentKiB());
  }
  std::this_thread::sleep_for(500ms);
  peak = std::max(peak, ResidentKiB());
  size_t open = 0;
  for (auto& dc : hostile) open += dc->isOpen();
  std::printf("victim %s: %zu MiB sent, %zu hostile channels open, resident %ld -> peak %ld MiB\n",
              takesChannels ? "taking channels" : "taking none", sent >> 20, open, before >> 10, peak >> 10);
  // The 1 is "screen", which the victim opened itself. Of the 64 channels the peer opened, at most
  // 16 may stay open when the victim takes channels, and none when it does not.
  EXPECT_LE(open, takesChannels ? 1u + 16u : 1u);
#if defined(__SANITIZE_ADDRESS__)
  (void)peak;  // the sanitizer keeps freed memory in quarantine: resident size says nothing
#else
  // ResidentKiB counts in KiB, so 40L << 10 is 40960 KiB, or 40 MiB.
  EXPECT_LT(peak - before, 40L << 10) << "KiB more than before the flood";
#endif
  // The channel the victim reads still carries messages.
  ASSERT_TRUE(peerCtrl);
  peerCtrl->send(std::string("still here"));
  EXPECT_TRUE(WaitUntil([&] { return ctrlInbox.Count() == 1; }, 10s));
}

// A failed ASSERT inside FloodVictim returns from that call only, so the second variant still runs
// after the first one fails.
TEST(PeerHostile, ManyUnwantedChannelsAreNotBuffered) {
  FloodVictim(false);
  FloodVictim(true);
}

TEST(PeerHostile, AbandonedPiecesDoNotBlockTheStream) {
  using rtc::impl::SctpReassembly;
  std::vector<std::string> out;
  // Copies the bytes with their explicit size, as a piece carries no terminator that could be
  // relied on.
  auto sink = [&](SctpReassembly::Message m) {
    out.emplace_back(reinterpret_cast<const char*>(m.data.data()), m.data.size());
  };
  auto piece = [](const char* text) { return reinterpret_cast<const std::byte*>(text); };
  // Each case is one way for an unfinished message to be given up. Both calls take the sink,
  // because giving it up can release messages waiting behind it.
  struct Case {
    const char* name;
    std::function<void(SctpReassembly&)> end;
  };
  std::vector<Case> cases = {
      {"partial delivery aborted", [&](SctpReassembly& r) { r.AbortPartial(3, sink); }},
      {"stream reset", [&](SctpReassembly& r) { r.ResetStream(3, sink); }},
  };
  for (auto& c : cases) {
    out.clear();
    SctpReassembly r(1024);
    // The flag after the length marks a message's last piece. "lost-" has false and stays
    // incomplete; "next" is complete but held behind it, so out is still empty until c.end drops
    // "lost-" and delivers "next".
    r.AddPiece(3, 10, 51, piece("lost-"), 5, false, sink);  // its last piece never comes
    r.AddPiece(3, 20, 51, piece("next"), 4, true, sink);
    EXPECT_TRUE(out.empty()) << c.name;
    c.end(r);
    EXPECT_EQ(out, std::vector<std::string>{"next"}) << c.name;
    r.AddPiece(3, 30, 51, piece("later"), 5, true, sink);
    EXPECT_EQ(out.back(), "later") << c.name;
    // Delivery alone is not enough: the abandoned message must not stay stored either.
    EXPECT_EQ(r.PendingMessages(), 0u) << c.name;
  }
}

TEST(PeerHostile, RemoteCandidatesAreCappedAndLoggedOnce) {
  std::mutex m;
  std::vector<std::string> lines;
  // The callback holds references to m and lines, so logging is set up again without it before
  // these two go out of scope.
  rtc::InitLogger(rtc::LogLevel::Warning, [&](rtc::LogLevel, std::string line) {
    std::lock_guard l(m);
    lines.push_back(std::move(line));
  });
  {
    rtc::PeerConnection offerer{LoopbackConfig()}, answerer{LoopbackConfig()};
    std::optional<rtc::Description> offer;
    offerer.onLocalDescription([&](rtc::Description d) {
      std::lock_guard l(m);
      offer = d;
    });
    auto dc = offerer.createDataChannel("c");
    ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(m); return offer.has_value(); }, 10s));
    answerer.setRemoteDescription(*offer);
    // Each candidate has its own foundation and port, 20000 to 20199, so none repeats another.
    // Past the cap of 64 remain 200 - 64 = 136, and together they may cause one warning only.
    for (int i = 0; i < 200; ++i)
      answerer.addRemoteCandidate(
          rtc::Candidate("candidate:" + std::to_string(i) + " 1 udp 2113937151 127.0.0.1 " + std::to_string(20000 + i) +
                             " typ host",
                         "0"));
    ASSERT_TRUE(WaitUntil([&] { return answerer.localDescription().has_value(); }, 10s));
    // Leaves time for further warnings to arrive; without it, a repeated line could come too late
    // to be counted.
    std::this_thread::sleep_for(300ms);
  }
  rtc::InitLogger(rtc::LogLevel::Warning);
  std::lock_guard l(m);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& s) { return s.find("ignoring remote candidates beyond 64") != std::string::npos; }),
            1);
}

TEST(PeerHostile, LogTextFromPeersCarriesNoControlCharacters) {
  // The backslash is escaped as well, to \x5c. Otherwise a peer could send the literal text \x0a
  // and it would look the same as an escaped line feed.
  EXPECT_EQ(rtc::impl::Printable("ok\r\nforged: line\x1b[0m\\"), "ok\\x0d\\x0aforged: line\\x1b[0m\\x5c");
  // The limit counts the characters kept, not the dots: 300 characters cut at 8 give a result of
  // 11.
  EXPECT_EQ(rtc::impl::Printable(std::string(300, 'a'), 8), "aaaaaaaa...");
}

namespace {

// A DTLS peer of plain OpenSSL talking to our DTLS transport in memory.
struct RawDtlsPeer {
  // Both roles share this one context type. The memory BIOs replace a socket: the test writes
  // incoming records to in and collects outgoing ones from out.
  SSL_CTX* context = SSL_CTX_new(DTLS_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  std::string fingerprint;

  explicit RawDtlsPeer(bool client) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Issuer equal to subject makes the certificate self-signed. The signature covers these
    // fields, so all of them are set before X509_sign.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    char hex[4];
    // Builds the colon-separated upper-case form: bytes 0x0A and 0xFF become "0A:FF". Four
    // characters hold the colon, two digits and the terminator.
    for (unsigned i = 0; i < length; ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
      fingerprint += hex;
    }
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, key);
    // Requests our certificate but accepts whichever one comes, since this test is not about the
    // peer checking us.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_options(context, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    // The context keeps its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl = SSL_new(context);
    // An empty memory BIO would otherwise read as end of file. With -1 OpenSSL sees "try again
    // later" and the handshake can resume once more bytes are written.
    BIO_set_mem_eof_return(in, -1);
    // Hands both BIOs over to ssl; SSL_free releases them, so the destructor does not free them
    // separately.
    SSL_set_bio(ssl, in, out);
    if (client) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
  }
  ~RawDtlsPeer() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  // Drains everything pending into one string, so several records of a flight reach our transport
  // in a single Receive.
  std::string Take() {
    std::string bytes(static_cast<size_t>(BIO_pending(out)), '\0');
    if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
};

}  // namespace

TEST(PeerHostile, DtlsRenegotiationIsRefused) {
  // Either side may ask: a client with a new ClientHello, a server with a
  // HelloRequest. Ours answers neither with a handshake.
  for (bool oursIsClient : {false, true}) {
    SCOPED_TRACE(oursIsClient ? "we are the client" : "we are the server");
    std::vector<std::string> toPeer;
    rtc::impl::DtlsTransport ours([&](const char* data, size_t size) {
      toPeer.emplace_back(data, size);
      return 0;
    });
    RawDtlsPeer peer(!oursIsClient);
    ours.SetRemoteFingerprint(peer.fingerprint);
    ours.Start(oursIsClient);
    // One round trip: our output goes to the peer, the peer advances, its reply comes back to us.
    // toPeer is cleared before Receive, which may add records for the next round. When we are the
    // server, the first round starts with nothing to deliver and the peer's ClientHello opens the
    // handshake.
    auto pump = [&] {
      for (auto& d : toPeer) BIO_write(peer.in, d.data(), static_cast<int>(d.size()));
      toPeer.clear();
      SSL_do_handshake(peer.ssl);
      std::string fromPeer = peer.Take();
      if (!fromPeer.empty()) {
        auto r = ours.Receive(fromPeer.data(), fromPeer.size(), nullptr);
        EXPECT_FALSE(r.failed) << r.failure;
      }
    };
    for (int i = 0; i < 20 && !SSL_is_init_finished(peer.ssl); ++i) pump();
    ASSERT_TRUE(SSL_is_init_finished(peer.ssl));
    pump();  // a last flight, if any
    // Sent ahead of the renegotiation request but left in toPeer, so the peer reads it only after
    // the request has been turned down.
    ASSERT_EQ(ours.SendRecord("before", 6), 0);

    // SSL_renegotiate only schedules the request; the SSL_do_handshake after it writes the record
    // that Take collects.
    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    SSL_do_handshake(peer.ssl);
    std::string request = peer.Take();
    ASSERT_FALSE(request.empty());
    ours.Receive(request.data(), request.size(), nullptr);
    // The first byte of a DTLS record is its content type, and 22 is handshake. The queued
    // "before" is application data, type 23, and passes.
    for (auto& d : toPeer) EXPECT_NE(static_cast<unsigned char>(d[0]), 22) << "a handshake record answered it";
    // The established session still carries data.
    for (auto& d : toPeer) BIO_write(peer.in, d.data(), static_cast<int>(d.size()));
    toPeer.clear();
    char buffer[64];
    int n = SSL_read(peer.ssl, buffer, sizeof buffer);
    // A failed read gives n <= 0 and is compared as an empty string, so it fails the check instead
    // of turning into a huge length.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "before");
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Waits for the library to finish its shutdown before main returns and static objects are
  // destroyed.
  rtc::Cleanup().wait();
  return result;
}

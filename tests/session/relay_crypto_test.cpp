/*
 * Tests the relay cipher in three ways: two RelayCrypto objects talk to each other, plain OpenSSL
 * calls repeat the derivation and the AES-256-GCM work, and known answers check Seal and
 * HkdfSha256. A conversation starts with GenerateKeyPair on both sides, then each side passes the
 * other's PublicKeyText to DeriveKeys with its own role, and after that Seal and Open work. Each
 * direction has its own key and frame counter, and the counter becomes the GCM nonce, so frames
 * have to be opened in the order they were sealed. A frame is the encrypted channel byte and
 * payload followed by a 16-byte tag.
 */
#include "session/relay_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "0b0c" gives 0x0b and 0x0c. The i + 1 bound leaves out an odd digit
// at the end.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// EVP_EncodeBlock writes four characters for each group of up to three bytes and then a
// terminating zero, hence the + 1. Its result leaves that zero out: a 65-byte point makes 22
// groups, so n is 88 and the buffer of 89 is cut to that.
std::string Base64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The text must be non-empty, valid Base64, as the padding check looks at its last character.
Bytes DecodeText(const std::string& text) {
  Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. For an
  // 88-character key it returns 66, and the single '=' takes off one to leave the 65 bytes of the
  // point.
  out.resize(static_cast<size_t>(n) - (text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.back() == '=' ? 1 : 0));
  return out;
}

std::vector<std::byte> AsBytes(const std::string& s) {
  auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::string AsString(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Agent and technician with agreed keys.
struct Session {
  // Both key pairs must exist before either DeriveKeys call, since each side needs the other's
  // public text. The checks are EXPECT because the fatal ASSERT macros return from the function
  // and cannot be used in a constructor.
  RelayCrypto agent, tech;
  Session() {
    EXPECT_TRUE(agent.GenerateKeyPair());
    EXPECT_TRUE(tech.GenerateKeyPair());
    EXPECT_TRUE(agent.DeriveKeys(tech.PublicKeyText(), RelayRole::Agent));
    EXPECT_TRUE(tech.DeriveKeys(agent.PublicKeyText(), RelayRole::Technician));
  }
};

// Each call moves the sender's counter on by one, so a frame that is sealed and then left unopened
// makes the receiver refuse the ones after it.
std::vector<std::byte> SealText(RelayCrypto& c, uint8_t channel, const std::string& text) {
  std::vector<std::byte> frame;
  EXPECT_TRUE(c.Seal(channel, AsBytes(text), frame));
  return frame;
}

// The outputs are written only when the frame opens. The 0xEE start value is a channel no test
// here seals with, so an Open that left the channel unset would show up as a mismatch.
bool OpenText(RelayCrypto& c, const std::vector<std::byte>& frame, std::string* text = nullptr, uint8_t* channel = nullptr) {
  uint8_t ch = 0xEE;
  std::vector<std::byte> payload;
  if (!c.Open(frame, ch, payload)) return false;
  if (text) *text = AsString(payload);
  if (channel) *channel = ch;
  return true;
}

TEST(RelayCrypto, BothRolesAgreeAndOpenEachOthersFrames) {
  Session s;
  const std::string sas = s.agent.Sas();
  ASSERT_EQ(sas.size(), 7u);
  // The SAS reads as three digits, a space and three digits, as in "012 345"; index 3 is the
  // space.
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(i == 3 ? sas[i] == ' ' : sas[i] >= '0' && sas[i] <= '9') << sas;
  EXPECT_EQ(s.agent.Sas(), s.tech.Sas());
  EXPECT_EQ(s.agent.PublicKeyText().size(), 88u);

  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{262144}}) {
    std::string payload(size, '\0');
    // Adding the size shifts the pattern from one size to the next: the first byte is 1 for size
    // 1, 232 for size 1000 and 0 for size 262144.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
    // To the cipher the channel is just a byte, so 255 must cross as well as the small numbers do.
    for (uint8_t channel : {0, 1, 2, 3, 4, 255}) {
      auto frame = SealText(s.agent, channel, payload);
      EXPECT_EQ(frame.size(), size + 17);
      std::string got;
      uint8_t ch;
      ASSERT_TRUE(OpenText(s.tech, frame, &got, &ch));
      EXPECT_EQ(ch, channel);
      EXPECT_EQ(got, payload);
      // The reply moves the second direction too. Over the whole loop each side seals and opens 24
      // frames, four sizes times six channels, without new keys.
      ASSERT_TRUE(OpenText(s.agent, SealText(s.tech, channel, payload), &got, &ch));
      EXPECT_EQ(got, payload);
    }
  }
  // a frame never opens in the direction it was sealed for
  EXPECT_FALSE(OpenText(s.agent, SealText(s.agent, 2, "reflected")));
}

// Computes the technician's side with OpenSSL directly, so that a mistake
// made the same way on both roles (transcript order, labels) still shows.
TEST(RelayCrypto, DerivationMatchesAnIndependentTechnician) {
  RelayCrypto agent;
  ASSERT_TRUE(agent.GenerateKeyPair());
  // The public text is Base64 of an uncompressed P-256 point: the byte 0x04, then 32 bytes each
  // for X and Y.
  Bytes agentPub = DecodeText(agent.PublicKeyText());
  ASSERT_EQ(agentPub.size(), 65u);
  ASSERT_EQ(agentPub[0], 0x04);

  EVP_PKEY* tech = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_TRUE(tech);
  Bytes techPub(65);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(tech, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, techPub.data(), 65, &len), 1);

  // Rebuilds the agent's key from nothing but its curve name and public bytes, which is all a real
  // technician would receive. The group name sits in a writable array because OSSL_PARAM takes a
  // char pointer; length 0 makes OpenSSL measure the string.
  EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  char group[] = "P-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, agentPub.data(), 65),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* peer = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fromdata), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fromdata, &peer, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX* dh = EVP_PKEY_CTX_new_from_pkey(nullptr, tech, nullptr);
  // ECDH on P-256 yields the 32-byte X coordinate of the shared point. zlen goes in as the buffer
  // size and comes back as the length written.
  Bytes z(32);
  size_t zlen = 32;
  ASSERT_EQ(EVP_PKEY_derive_init(dh), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(dh, peer), 1);
  ASSERT_EQ(EVP_PKEY_derive(dh, z.data(), &zlen), 1);

  // The agent's point comes first whichever side computes this. The hash of these 130 bytes is
  // used twice, as the HKDF salt and inside the SAS, so another order would change the keys and
  // the digits alike.
  Bytes transcriptInput = agentPub;
  transcriptInput.insert(transcriptInput.end(), techPub.begin(), techPub.end());
  Bytes h(32);
  ASSERT_EQ(EVP_Digest(transcriptInput.data(), transcriptInput.size(), h.data(), nullptr, EVP_sha256(), nullptr), 1);
  // The secret and the salt are the same in both calls, so the info label alone separates the two
  // directions' keys.
  auto hkdf = [&](const std::string& info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    char md[] = "SHA256";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
                      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, h.data(), h.size()),
                      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                      OSSL_PARAM_construct_end()};
    Bytes out(32);
    EXPECT_EQ(EVP_KDF_derive(k, out.data(), 32, p), 1);
    EVP_KDF_CTX_free(k);
    EVP_KDF_free(kdf);
    return out;
  };
  Bytes kAt = hkdf("Tandriel relay v1 agent->tech"), kTa = hkdf("Tandriel relay v1 tech->agent");
  std::string label = "Tandriel relay SAS";
  Bytes sasInput(label.begin(), label.end());
  sasInput.insert(sasInput.end(), h.begin(), h.end());
  Bytes sasDigest(32);
  EVP_Digest(sasInput.data(), sasInput.size(), sasDigest.data(), nullptr, EVP_sha256(), nullptr);
  // The first four digest bytes, read big-endian, are reduced to six digits. A v of 4294967295
  // gives 967295 and the text "967 295"; a v of 1000042 gives "000 042", where %06u keeps the
  // leading zeros.
  uint32_t v = uint32_t{sasDigest[0]} << 24 | uint32_t{sasDigest[1]} << 16 | uint32_t{sasDigest[2]} << 8 | sasDigest[3];
  char digits[8];
  snprintf(digits, sizeof digits, "%06u", v % 1000000);
  std::string sas = std::string(digits, 3) + " " + std::string(digits + 3);
  EVP_PKEY_CTX_free(dh);
  EVP_PKEY_CTX_free(fromdata);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(tech);

  ASSERT_TRUE(agent.DeriveKeys(Base64(techPub), RelayRole::Agent));
  EXPECT_EQ(agent.Sas(), sas);

  // The agent's first frame decrypts under K_at with the all-zero nonce...
  auto frame = SealText(agent, 3, "{\"t\":\"file-end\",\"id\":1}");
  // The payload has 23 characters, so the frame has 40 bytes and the plaintext 24: the channel
  // byte and the text.
  Bytes iv(12, 0), plain(frame.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_DecryptInit_ex2(c, EVP_aes_256_gcm(), kAt.data(), iv.data(), nullptr), 1);
  ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &outl, reinterpret_cast<uint8_t*>(frame.data()), static_cast<int>(plain.size())), 1);
  // The tag must be set before the final call, which returns 1 only if it matches. No associated
  // data is fed in, so the match also shows that the agent mixes none into its frames.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, frame.data() + plain.size()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data(), &outl), 1);
  // The escape \x03 ends at the brace, which is not a hex digit, so the string starts with channel
  // byte 3.
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "\x03{\"t\":\"file-end\",\"id\":1}");

  // ...and a frame the technician seals under K_ta opens at the agent.
  std::string msg = "\x02{\"t\":\"ack\"}";
  // The same zero nonce fits here because this is the first frame of the other direction, under a
  // different key.
  std::vector<std::byte> techFrame(msg.size() + 16);
  ASSERT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_256_gcm(), kTa.data(), iv.data(), nullptr), 1);
  ASSERT_EQ(EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(techFrame.data()), &outl,
                              reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size())), 1);
  // In GCM the final call writes no bytes, so pointing it at the start of techFrame overwrites
  // nothing. It completes the tag, which can be fetched only afterwards.
  ASSERT_EQ(EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(techFrame.data()), &outl), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, techFrame.data() + msg.size()), 1);
  EVP_CIPHER_CTX_free(c);
  std::string got;
  uint8_t ch;
  ASSERT_TRUE(OpenText(agent, techFrame, &got, &ch));
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(got, "{\"t\":\"ack\"}");
}

TEST(RelayCrypto, PeerKeyTextsAreCheckedStrictly) {
  RelayCrypto other;
  ASSERT_TRUE(other.GenerateKeyPair());
  const std::string good = other.PublicKeyText();
  Bytes point = DecodeText(good);

  auto with = [&](size_t i, uint8_t v) {
    Bytes p = point;
    p[i] = v;
    return Base64(p);
  };
  // The first 65 bytes are still the good point, so a decoder that ignored what follows would
  // accept this text. 68 bytes make 23 groups, hence 92 characters.
  std::string extra = Base64([&] { Bytes p = point; p.insert(p.end(), {1, 2, 3}); return p; }());
  ASSERT_EQ(extra.size(), 92u);
  // The last group holds two bytes in three characters, so the character at index 86 has two spare
  // bits that must be zero. Flipping its lowest ASCII bit gives another Base64 character with
  // spare bits set, such as '0' to '1' (values 52 and 53). 'A' would turn into '@', which is
  // outside the alphabet, so it becomes 'B' instead.
  std::string badPadBits = good;
  badPadBits[86] = badPadBits[86] == 'A' ? 'B' : static_cast<char>(badPadBits[86] ^ 1);
  // Length and leading byte are right, but (0, 0) does not satisfy the P-256 equation.
  Bytes infinity(65, 0);
  infinity[0] = 4;

  // Many of the altered texts keep 88 characters, so a length check alone would not catch them.
  // The 260 characters at the end are whole Base64 groups, wrong just in their length.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"compressed point", with(0, 0x02)},
      {"92 characters, 68 bytes", extra},
      {"off the curve", with(64, static_cast<uint8_t>(point[64] ^ 1))},
      {"all-zero coordinates", Base64(infinity)},
      {"bad character", good.substr(0, 10) + "!" + good.substr(11)},
      {"url alphabet", good.substr(0, 10) + "-" + good.substr(11)},
      {"line break", good.substr(0, 44) + "\n" + good.substr(45)},
      {"leading space", " " + good.substr(1)},
      {"empty", ""},
      {"one more character", good + "A"},
      {"one fewer character", good.substr(1)},
      {"padding missing", good.substr(0, 87) + "A"},
      {"padding inside", good.substr(0, 40) + "=" + good.substr(41)},
      {"two pads", good.substr(0, 86) + "=="},
      {"pad bits set", badPadBits},
      {"too long", std::string(260, 'A')},
  };
  // Each case gets a fresh agent, so a refusal comes from the text and not from keys that were
  // derived before.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayCrypto agent;
    ASSERT_TRUE(agent.GenerateKeyPair());
    EXPECT_FALSE(agent.DeriveKeys(c.text, RelayRole::Agent));
    EXPECT_FALSE(agent.Ready());
    EXPECT_EQ(agent.Sas(), "");
  }
  // The unaltered text is accepted, which shows that the cases above failed because of their
  // changes.
  RelayCrypto agent;
  ASSERT_TRUE(agent.GenerateKeyPair());
  EXPECT_TRUE(agent.DeriveKeys(good, RelayRole::Agent));
}

TEST(RelayCrypto, KeysAreDerivedOnceAndOnlyWithAKeyPair) {
  RelayCrypto agent, tech;
  ASSERT_TRUE(tech.GenerateKeyPair());
  EXPECT_EQ(agent.PublicKeyText(), "");
  EXPECT_FALSE(agent.DeriveKeys(tech.PublicKeyText(), RelayRole::Agent));
  std::vector<std::byte> frame;
  EXPECT_FALSE(agent.Seal(1, {}, frame));

  ASSERT_TRUE(agent.GenerateKeyPair());
  const std::string first = agent.PublicKeyText();
  ASSERT_TRUE(agent.DeriveKeys(tech.PublicKeyText(), RelayRole::Agent));
  // A second derivation is refused even with the same peer key. Deriving the same keys again with
  // counters back at zero would repeat nonces, which GCM must never do under one key.
  EXPECT_FALSE(agent.DeriveKeys(tech.PublicKeyText(), RelayRole::Agent));
  EXPECT_TRUE(agent.Ready());

  ASSERT_TRUE(agent.GenerateKeyPair());  // starts over
  EXPECT_FALSE(agent.Ready());
  EXPECT_EQ(agent.Sas(), "");
  EXPECT_NE(agent.PublicKeyText(), first);
}

TEST(RelayCrypto, FramesOpenOnlyCompleteUnchangedAndInOrder) {
  Session s;
  // The initializers run from left to right, so the frames take counters 0, 1 and 2.
  auto f1 = SealText(s.agent, 2, "first"), f2 = SealText(s.agent, 2, "second"), f3 = SealText(s.agent, 4, "third");

  // "first" makes a 22-byte frame: bytes 0 to 5 are ciphertext and 6 to 21 the tag. Byte 3 is
  // therefore changed data, while the next two copies damage or shorten the tag.
  auto altered = f1;
  altered[3] ^= std::byte{0x40};
  auto badTag = f1;
  badTag.back() ^= std::byte{1};
  auto cut = f1;
  cut.pop_back();
  EXPECT_FALSE(OpenText(s.tech, altered));
  EXPECT_FALSE(OpenText(s.tech, badTag));
  EXPECT_FALSE(OpenText(s.tech, cut));
  // 16 bytes leave room for a tag but not for the channel byte.
  EXPECT_FALSE(OpenText(s.tech, std::vector<std::byte>(16)));
  EXPECT_FALSE(OpenText(s.tech, f2));  // swapped or f1 dropped

  // failures did not move the receive counter
  std::string got;
  ASSERT_TRUE(OpenText(s.tech, f1, &got));
  EXPECT_EQ(got, "first");
  // The receive counter is now 1, so the nonce no longer fits the frame sealed at 0.
  EXPECT_FALSE(OpenText(s.tech, f1));  // replayed
  ASSERT_TRUE(OpenText(s.tech, f2, &got));
  ASSERT_TRUE(OpenText(s.tech, f3, &got));
  EXPECT_EQ(got, "third");

  // an empty payload makes the shortest frame, 17 bytes
  auto empty = SealText(s.agent, 0, "");
  EXPECT_EQ(empty.size(), 17u);
  EXPECT_TRUE(OpenText(s.tech, empty, &got));
}

TEST(RelayCrypto, CountersRunPastTwoToTheThirtyTwo) {
  uint8_t k1[32], k2[32];
  for (int i = 0; i < 32; ++i) k1[i] = static_cast<uint8_t>(i), k2[i] = static_cast<uint8_t>(100 + i);
  RelayCrypto a, b;
  ASSERT_TRUE(a.SetKeysForTesting(k1, k2));
  // The keys are swapped because the first argument is the key for sealing and the second the one
  // for opening.
  ASSERT_TRUE(b.SetKeysForTesting(k2, k1));
  // The five frames take counters 2^32 - 2 to 2^32 + 2, so the third is the first to need more
  // than 32 bits.
  const uint64_t start = (uint64_t{1} << 32) - 2;
  a.SetCountersForTesting(start, start);
  b.SetCountersForTesting(start, start);
  std::vector<std::vector<std::byte>> frames;
  for (int i = 0; i < 5; ++i) {
    auto f = SealText(a, 1, "frame " + std::to_string(i));
    std::string got;
    ASSERT_TRUE(OpenText(b, f, &got)) << i;
    EXPECT_EQ(got, "frame " + std::to_string(i));
    // The answer takes the other direction, b's sending and a's receiving counter, over the same
    // boundary.
    ASSERT_TRUE(OpenText(a, SealText(b, 1, "back"))) << i;
    frames.push_back(f);
  }
  // 2^32 + 2 is not 2: the whole 64-bit counter goes into the nonce
  RelayCrypto wrapped;
  ASSERT_TRUE(wrapped.SetKeysForTesting(k2, k1));
  // The second argument is the receive counter. If the nonce held just the low 32 bits, counter 2
  // would open frames[4], which was sealed at 2^32 + 2.
  wrapped.SetCountersForTesting(0, 2);
  EXPECT_FALSE(OpenText(wrapped, frames[4]));

  // and in big-endian order after four zero bytes
  uint8_t iv[12] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  // That frame's counter is 0x0000000100000002, which gives the last eight bytes of iv.
  auto& f = frames[4];
  std::vector<uint8_t> plain(f.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_DecryptInit_ex2(c, EVP_aes_256_gcm(), k1, iv, nullptr), 1);
  ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &outl, reinterpret_cast<uint8_t*>(f.data()), static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, f.data() + plain.size()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data(), &outl), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(std::string(plain.begin() + 1, plain.end()), "frame 4");
}

TEST(RelayCrypto, SealMatchesThePublishedGcmVector) {
  // The published AES-256-GCM test case 14: zero key, zero
  // 96-bit IV (our nonce for frame 0), 16 zero bytes of plaintext.
  uint8_t zero[32] = {};
  RelayCrypto c;
  ASSERT_TRUE(c.SetKeysForTesting(zero, zero));
  std::vector<std::byte> frame;
  // The channel byte 0 and 15 zero bytes of payload together make the 16 bytes of plaintext. The
  // frame is then 32 bytes, ciphertext and tag, as the expected value is.
  ASSERT_TRUE(c.Seal(0, std::vector<std::byte>(15), frame));
  Bytes expected = Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(frame.data()), reinterpret_cast<uint8_t*>(frame.data()) + frame.size()),
            expected);
}

TEST(RelayCrypto, HkdfMatchesRfc5869) {
  struct Case {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto& c : cases) {
    // The size of okm tells HkdfSha256 how much to produce. Both cases ask for 42 bytes, more than
    // one 32-byte SHA-256 block, so the expansion has to run a second round.
    Bytes ikm = Hex(c.ikm), salt = Hex(c.salt), info = Hex(c.info), okm(c.okm.size() / 2);
    ASSERT_TRUE(HkdfSha256(ikm, salt, {reinterpret_cast<const char*>(info.data()), info.size()}, okm));
    EXPECT_EQ(okm, Hex(c.okm));
  }
}

}  // namespace

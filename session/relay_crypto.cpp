/*
 * Turns an ephemeral P-256 key pair and the peer's key text into two AES-256-GCM contexts, then
 * seals and opens frames with them. The order is GenerateKeyPair, an exchange of key texts,
 * DeriveKeys, then Seal and Open; a failed step leaves ready unset, and both frame methods check
 * it. The two ends must arrive at the same transcript, labels and counters, because a frame does
 * not say which key or nonce it was sealed with.
 */
#include "session/relay_crypto.h"

#include "common/digest.h"
#include "common/fingerprint_code.h"
#include "common/relay_sas.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Separate labels give each direction its own key. Both counters start at 0, so one shared key
// would use the same GCM nonce twice. The two ends must agree on these bytes exactly.
constexpr char kInfoAgentToTech[] = "Tandriel relay v1 agent->tech";
constexpr char kInfoTechToAgent[] = "Tandriel relay v1 tech->agent";
constexpr char kCommitLabel[] = "Tandriel relay commit";

// Wipes a secret buffer when it goes out of scope, whatever the path out.
template <size_t N>
struct Secret {
  uint8_t bytes[N] = {};
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Counter 258 (0x0102) gives ten zero bytes followed by 01 02.
void Nonce(uint64_t counter, unsigned char (&iv)[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

// Sets the cipher and key once and leaves the nonce out, so Seal and Open need to supply just a
// nonce per frame. The caller owns the returned context; null means the setup failed.
EVP_CIPHER_CTX* KeyedGcm(const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nullptr, nullptr)
                   : EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Builds a key object from the raw point; the caller must free it. Returns null for a point the
// library refuses.
EVP_PKEY* ImportPublicKey(const uint8_t (&point)[RelayCrypto::kPublicKeySize]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point),
                                        RelayCrypto::kPublicKeySize),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  if (!key) return nullptr;
  // Checks that the point lies on the curve and is a valid public key before our private key is
  // combined with it.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool valid = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!valid) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

// Hashes the decoded key bytes, not the Base64 text, with the label in front and without its
// terminating zero.
std::string RelayKeyCommitText(std::string_view keyText) {
  uint8_t key[RelayCrypto::kPublicKeySize];
  Sha256Digest digest;
  if (!DecodeRelayKeyText(keyText, key) ||
      !Sha256({std::string_view(kCommitLabel, sizeof kCommitLabel - 1), Bytes(key, sizeof key)}, digest))
    return {};
  return Base64Text(digest.data(), digest.size());
}

// Recomputes the commitment from the revealed key and compares the two texts. The lengths must be
// equal before CRYPTO_memcmp runs, as it reads got.size() bytes from both sides.
bool RelayKeyMatchesCommit(std::string_view commitText, std::string_view keyText) {
  uint8_t want[32];
  const std::string got = RelayKeyCommitText(keyText);
  return !got.empty() && DecodeBase64Exact(commitText, want, sizeof want) && got.size() == commitText.size() &&
         CRYPTO_memcmp(got.data(), commitText.data(), got.size()) == 0;
}

bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Empty salt or info are left out: the library refuses empty octet
  // strings, and an absent salt is the RFC's default of zeros anyway.
  OSSL_PARAM params[5];
  // Five slots fit the fullest case: digest, key, salt, info and the end marker. Counting in n
  // puts the marker straight after the last entry used.
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

RelayCrypto::RelayCrypto() = default;

RelayCrypto::~RelayCrypto() { Reset(); }

// Returns to the state before any key. The free functions accept null, so this also works on a
// fresh or half-keyed object.
void RelayCrypto::Reset() {
  ready = false;
  EVP_CIPHER_CTX_free(sendCipher);
  EVP_CIPHER_CTX_free(receiveCipher);
  sendCipher = receiveCipher = nullptr;
  EVP_PKEY_free(keyPair);
  keyPair = nullptr;
  std::memset(ownPublic, 0, sizeof ownPublic);
  sendCounter = receiveCounter = 0;
  sas.clear();
}

bool RelayCrypto::GenerateKeyPair() {
  Reset();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return false;
  size_t len = 0;
  // An uncompressed point is the byte 0x04 and two 32-byte coordinates, 65 bytes together.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, ownPublic, sizeof ownPublic, &len) != 1 ||
      len != kPublicKeySize || ownPublic[0] != 0x04) {
    EVP_PKEY_free(key);
    std::memset(ownPublic, 0, sizeof ownPublic);
    return false;
  }
  // Stored after the checks, so a non-null keyPair means that ownPublic is filled in.
  keyPair = key;
  return true;
}

std::string RelayCrypto::PublicKeyText() const {
  if (!keyPair) return {};
  // For 65 bytes this is 4 * 22 + 1 = 89: the 88 characters and the zero that EVP_EncodeBlock
  // appends but does not count.
  unsigned char text[4 * ((kPublicKeySize + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, ownPublic, kPublicKeySize);
  return std::string(reinterpret_cast<char*>(text), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string RelayCrypto::CommitmentText() const { return keyPair ? RelayKeyCommitText(PublicKeyText()) : std::string(); }

// Works on locals and changes the members at the very end, so a refused key leaves the key pair
// usable for another attempt.
bool RelayCrypto::DeriveKeys(std::string_view peerKeyText, RelayRole role) {
  if (!keyPair || ready) return false;
  uint8_t peerPublic[kPublicKeySize];
  if (!DecodeRelayKeyText(peerKeyText, peerPublic)) return false;
  EVP_PKEY* peer = ImportPublicKey(peerPublic);
  if (!peer) return false;

  Secret<32> shared;
  // Goes in as the buffer's capacity and comes back as the length written; a P-256 secret is 32
  // bytes.
  size_t sharedLen = sizeof shared.bytes;
  EVP_PKEY_CTX* dh = EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair, nullptr);
  bool ok = dh && EVP_PKEY_derive_init(dh) == 1 && EVP_PKEY_derive_set_peer(dh, peer) == 1 &&
            EVP_PKEY_derive(dh, shared.bytes, &sharedLen) == 1 && sharedLen == 32;
  EVP_PKEY_CTX_free(dh);
  EVP_PKEY_free(peer);
  if (!ok) return false;

  // Ordered by role, not by own and peer, so that both ends hash the same transcript and get the
  // same keys and code.
  const uint8_t* agentKey = role == RelayRole::Agent ? ownPublic : peerPublic;
  const uint8_t* techKey = role == RelayRole::Agent ? peerPublic : ownPublic;
  Sha256Digest transcript;
  if (!RelayTranscript(agentKey, techKey, transcript)) return false;

  Secret<32> keyAt, keyTa;
  if (!HkdfSha256(shared.bytes, transcript, {kInfoAgentToTech, sizeof kInfoAgentToTech - 1}, keyAt.bytes) ||
      !HkdfSha256(shared.bytes, transcript, {kInfoTechToAgent, sizeof kInfoTechToAgent - 1}, keyTa.bytes))
    return false;
  OPENSSL_cleanse(shared.bytes, sizeof shared.bytes);

  // The agent seals with keyAt and opens with keyTa; the technician does the reverse.
  bool agent = role == RelayRole::Agent;
  EVP_CIPHER_CTX* send = KeyedGcm(agent ? keyAt.bytes : keyTa.bytes, true);
  EVP_CIPHER_CTX* receive = KeyedGcm(agent ? keyTa.bytes : keyAt.bytes, false);
  std::string code = send && receive ? RelaySasCode(transcript) : std::string{};
  if (code.empty()) {
    EVP_CIPHER_CTX_free(send);
    EVP_CIPHER_CTX_free(receive);
    return false;
  }
  sendCipher = send;
  receiveCipher = receive;
  sendCounter = receiveCounter = 0;
  sas = std::move(code);
  // Raised last, so a thread that sees it true finds the ciphers and counters in place.
  ready = true;
  return true;
}

bool RelayCrypto::Seal(uint8_t channel, std::span<const std::byte> payload, std::vector<std::byte>& frame) {
  // Taken before the checks, so a failed attempt uses up its value and no nonce is repeated under
  // the same key.
  uint64_t counter = sendCounter++;
  if (!ready || !sendCipher || payload.size() > static_cast<size_t>(INT_MAX) - kFrameOverhead) return false;
  unsigned char iv[12];
  Nonce(counter, iv);
  // A 3-byte payload makes a 20-byte frame: the channel at 0, the payload at 1 to 3, the tag from
  // 4 to 19.
  frame.resize(payload.size() + kFrameOverhead);
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(sendCipher, nullptr, nullptr, iv, nullptr) == 1 &&
            EVP_EncryptUpdate(sendCipher, out, &len, &channel, 1) == 1 &&
            (payload.empty() ||
             EVP_EncryptUpdate(sendCipher, out + 1, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                               static_cast<int>(payload.size())) == 1) &&
            EVP_EncryptFinal_ex(sendCipher, out + 1 + payload.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(sendCipher, EVP_CTRL_GCM_GET_TAG, kTagSize, out + 1 + payload.size()) == 1;
  if (!ok) frame.clear();
  return ok;
}

bool RelayCrypto::Open(std::span<const std::byte> frame, uint8_t& channel, std::vector<std::byte>& payload) {
  if (!ready || !receiveCipher || frame.size() < kFrameOverhead || frame.size() > static_cast<size_t>(INT_MAX))
    return false;
  unsigned char iv[12];
  Nonce(receiveCounter, iv);
  const auto* in = reinterpret_cast<const unsigned char*>(frame.data());
  // A 17-byte frame gives n = 0, an empty payload, and skips the second decrypt call.
  size_t n = frame.size() - kFrameOverhead;
  payload.resize(n);
  unsigned char ch = 0, tail[16];
  int len = 0;
  // The updates write plaintext before it is proven genuine; the verdict comes from the final
  // call, which needs the tag set beforehand.
  bool ok = EVP_DecryptInit_ex2(receiveCipher, nullptr, nullptr, iv, nullptr) == 1 &&
            EVP_DecryptUpdate(receiveCipher, &ch, &len, in, 1) == 1 &&
            (n == 0 || EVP_DecryptUpdate(receiveCipher, reinterpret_cast<unsigned char*>(payload.data()), &len,
                                         in + 1, static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(receiveCipher, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(in + 1 + n)) == 1 &&
            EVP_DecryptFinal_ex(receiveCipher, tail, &len) == 1;
  if (!ok) {
    // Unauthenticated plaintext must not leave here.
    OPENSSL_cleanse(payload.data(), payload.size());
    payload.clear();
    return false;
  }
  // The caller's channel is written after the tag has matched. If frame 4 is lost, frame 5 is
  // tried with counter 4 and fails.
  channel = ch;
  ++receiveCounter;
  return true;
}

// Makes no key pair, so PublicKeyText and Sas stay empty and DeriveKeys fails afterwards.
bool RelayCrypto::SetKeysForTesting(std::span<const uint8_t, 32> sendKey, std::span<const uint8_t, 32> receiveKey) {
  Reset();
  sendCipher = KeyedGcm(sendKey.data(), true);
  receiveCipher = KeyedGcm(receiveKey.data(), false);
  ready = sendCipher && receiveCipher;
  return ready;
}

void RelayCrypto::SetCountersForTesting(uint64_t send, uint64_t receive) {
  sendCounter = send;
  receiveCounter = receive;
}
